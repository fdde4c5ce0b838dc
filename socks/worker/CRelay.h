// The relay of one connection: its two directions, served in turn, and one
// wait for both sockets' events, the stop event and the nearest deadline.
// Its rules (CRelayRules) say when it ends: when a side closes (with
// half-close: when both have, or the half-close time-out passes), a socket
// fails, a pending piece has waited the write time-out, no byte has moved
// for the idle time-out, or the stop event is signalled.
#pragma once

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"
#include "socks/metrics/CRelayMeter.h"
#include "socks/session/CRelayOutcome.h"
#include "socks/session/CRelayRules.h"
#include "socks/worker/CRelayBuffers.h"
#include "socks/worker/CRelayDirection.h"
#include "socks/worker/CSocksSocket.h"

class CRelay {
  public:
    // Both sockets must have their events selected.
    CRelay(CSocksSocket& lan, CSocksSocket& onward, const CRelayBuffers& buffers,
           const CSocksServerSettings& settings, HANDLE hStopEvent);
    CRelay(const CRelay&) = delete;
    CRelay& operator=(const CRelay&) = delete;

    // One pass of a direction that has something to do, or else one wait.
    // False once the relay has ended.
    bool Step();
    // Ends the relay on a stop seen outside its wait.
    void Stop();
    // Once it has ended.
    CRelayOutcome Outcome() const;

  private:
    using ESide = CRelayRules::ESide;

    bool Serve(CRelayDirection& direction);
    bool OnSourceClosed(CRelayDirection& closed);
    bool Wait();
    ESide SideOf(const CRelayDirection& direction) const;
    CRelayMeter& MeterOf(const CRelayDirection& direction);

    static constexpr int PASSES_WITHOUT_WAIT = 16;

    CSocksSocket& m_Lan;
    CSocksSocket& m_Onward;
    CRelayDirection m_Upstream;
    CRelayDirection m_Downstream;
    const HANDLE m_hStopEvent;
    CRelayRules m_Rules;
    CRelayMeter m_UpstreamMeter{CMetrics::EDirection::ToRemote};
    CRelayMeter m_DownstreamMeter{CMetrics::EDirection::ToClient};
    bool m_bClientFirst = true;
    int m_nPassesWithoutWait = 0;
};
