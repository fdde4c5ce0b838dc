// The relay of one connection on an event thread: each direction forwards
// one piece after another from its source to its destination, and its rules
// (CRelayRules, the worker's) say when it ends: when a side closes (with
// half-close: when both have, or the half-close time-out passes), a socket
// fails, a piece has waited the write time-out for room without progress,
// nothing has moved for the idle time-out, or a stop.
// Owned by the connection, on its event thread.
#pragma once

#include <functional>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "socks/CSocksServerSettings.h"
#include "socks/metrics/CRelayMeter.h"
#include "socks/session/CRelayOutcome.h"
#include "socks/session/CRelayRules.h"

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
    void Stop();
    // Once it has ended, while the sockets are open.
    CRelayOutcome Outcome() const;

  private:
    using ESide = CRelayRules::ESide;

    // One way of the relay: a piece at a time from m_pFrom to m_pTo.
    struct CDirection {
        CEventSocket* m_pFrom;
        CEventSocket* m_pTo;
        ESide m_eSide;
        CRelayMeter m_Meter;
        // Bytes handed on before the first forward: the client's unread ones.
        ULONGLONG m_ullSent = 0;
    };

    void Forward(CDirection& direction);
    static void Meter(CDirection& direction);
    void OnSourceClosed(CDirection& closed);
    void ArmTimer();
    void OnTimer();
    void End();

    CDirection m_Upstream;
    CDirection m_Downstream;
    const int m_nPieceSize;
    CRelayRules m_Rules;
    // Armed for the rules' nearest deadline whenever it may have come
    // nearer (a piece held, a half-close); when it falls due, again for what
    // is left: a byte moved or a piece delivered costs no timer change.
    CEventTimer m_Timer;
    ULONGLONG m_ullUnread = 0;
    std::function<void()> m_OnEnded;
    bool m_bEnded = false;
};
