// The relay of one connection on an event thread: each direction forwards
// one piece after another from its source to its destination, and the
// relay ends as the worker's does: when a side closes (with half-close: when
// both have), a socket fails, a piece has waited the write time-out for room
// without progress, nothing has moved for the idle time-out, or a stop.
// Owned by the connection, on its event thread.
#pragma once

#include <functional>
#include <vector>

#include "net/CEventSocket.h"
#include "net/CEventTimer.h"
#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"

class CEventRelay {
  public:
    // onEnded runs once, when the relay has ended; the sockets outlive it.
    CEventRelay(CEventPort& port, CEventSocket& client, CEventSocket& onward,
                const CSocksServerSettings& settings, std::function<void()> onEnded);
    CEventRelay(const CEventRelay&) = delete;
    CEventRelay& operator=(const CEventRelay&) = delete;

    // Bytes the client sent after its last message go to the destination
    // first.
    void Start(const std::vector<BYTE>& unread);
    // The ends of the sockets' operations, as the connection receives them.
    void OnSent(int nError);
    void OnForwarded(CEventSocket& source, IEventHandler::EForward eWhat, int nError);
    // Ends the relay now.
    void Stop() { End(); }

  private:
    // One way of the relay: a piece at a time from m_pFrom to m_pTo.
    struct CDirection {
        CDirection(CEventPort& port, CEventSocket& from, CEventSocket& to,
                   std::function<void()> onStalled);
        CEventSocket* m_pFrom;
        CEventSocket* m_pTo;
        CEventTimer m_WriteTimer;  // armed while a piece waits for room
        bool m_bClosed = false;
    };

    void Forward(CDirection& direction);
    void OnSourceClosed(CDirection& closed);
    void Moved();
    void OnIdleTimer();
    void End();

    CDirection m_Upstream;
    CDirection m_Downstream;
    const int m_nPieceSize;
    const DWORD m_dwWriteTimeout;
    const DWORD m_dwIdleTimeout;
    const bool m_bHalfClose;
    // The idle timer is armed for the whole time-out and, when it falls due,
    // again for what is left since the last byte moved: a byte moved costs
    // no timer change.
    CEventTimer m_IdleTimer;
    ULONGLONG m_ullLastMoved = 0;
    std::function<void()> m_OnEnded;
    bool m_bEnded = false;
};
