// The relay of one connection: its two directions, served in turn, and one
// wait for both sockets' events, the stop event and the nearest deadline.
// It ends when a side closes (with half-close: when both have), a socket
// fails, a pending piece has waited the write time-out, no byte has moved
// for the idle time-out, or the stop event is signalled.
#pragma once

#include "net/CDeadline.h"
#include "net/Platform.h"
#include "socks/CRelayBuffers.h"
#include "socks/CRelayDirection.h"
#include "socks/CSocksSocket.h"

class CRelay {
  public:
    // dwIdleTimeout INFINITE: no idle time-out. Both sockets must have their events
    // selected.
    CRelay(CSocksSocket& lan, CSocksSocket& onward, const CRelayBuffers& buffers,
           DWORD dwWriteTimeout, DWORD dwIdleTimeout, bool bHalfClose, HANDLE hStopEvent);
    CRelay(const CRelay&) = delete;
    CRelay& operator=(const CRelay&) = delete;

    // One pass of a direction that has something to do, or else one wait.
    // False once the relay has ended.
    bool Step();

  private:
    bool Serve(CRelayDirection& direction);
    bool OnSourceClosed(CRelayDirection& closed);
    bool Wait();
    DWORD TimeLeft() const;
    CDeadline IdleDeadline() const;
    bool IsPastDeadline() const;

    static constexpr int PASSES_WITHOUT_WAIT = 16;

    CSocksSocket& m_Lan;
    CSocksSocket& m_Onward;
    CRelayDirection m_Upstream;
    CRelayDirection m_Downstream;
    const DWORD m_dwIdleTimeout;
    const bool m_bHalfClose;
    const HANDLE m_hStopEvent;
    bool m_bClientFirst = true;
    int m_nPassesWithoutWait = 0;
    CDeadline m_IdleDeadline;
};
