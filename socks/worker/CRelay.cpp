#include "socks/worker/CRelay.h"

CRelay::CRelay(CSocksSocket& lan, CSocksSocket& onward, const CRelayBuffers& buffers,
               const CSocksServerSettings& settings, HANDLE hStopEvent)
    : m_Lan(lan),
      m_Onward(onward),
      m_Upstream(lan, onward, buffers.ClientToDestination(), buffers.ClientToDestinationPipe(),
                 buffers.PieceSize()),
      m_Downstream(onward, lan, buffers.DestinationToClient(), buffers.DestinationToClientPipe(),
                   buffers.PieceSize()),
      m_hStopEvent(hStopEvent),
      m_Rules(settings, GetTickCount64()) {}

// When both directions have something to do they are served in turn, the
// client first, so that neither can starve the other. A piece waiting for
// room holds up its own direction only. The direction served last goes on
// without a wait while its pieces fill the buffer, which saves a poll a
// piece and keeps each socket's work together; after a few such passes the
// wait looks at both sockets again, the other one first.
bool CRelay::Step() {
    CRelayDirection& first = m_bClientFirst ? m_Upstream : m_Downstream;
    CRelayDirection& last = m_bClientFirst ? m_Downstream : m_Upstream;
    if (first.IsReady()) {
        return Serve(first);
    }
    if (last.IsReady()) {
        return Serve(last);
    }
    CRelayDirection* pMore = last.MayHaveMore() ? &last : first.MayHaveMore() ? &first : nullptr;
    if (pMore != nullptr && m_nPassesWithoutWait < PASSES_WITHOUT_WAIT) {
        ++m_nPassesWithoutWait;
        return Serve(*pMore);
    }
    m_nPassesWithoutWait = 0;
    return Wait() && !m_Rules.EndOnDeadline(GetTickCount64());
}

void CRelay::Stop() {
    m_Rules.OnStopped(GetTickCount64());
}

CRelayOutcome CRelay::Outcome() const {
    return {m_Rules.End(), m_Upstream.Taken(), m_Downstream.Taken(), m_Rules.DurationMs()};
}

bool CRelay::Serve(CRelayDirection& direction) {
    m_bClientFirst = &direction == &m_Downstream;
    const CRelayDirection::EPass ePass = direction.Pass();
    MeterOf(direction).Update(direction.Taken());
    const ULONGLONG ullNow = GetTickCount64();
    switch (ePass) {
        case CRelayDirection::EPass::Moved:
            m_Rules.OnMoved(ullNow);
            m_Rules.OnDelivered(SideOf(direction));
            break;
        case CRelayDirection::EPass::Held:
            m_Rules.OnMoved(ullNow);
            m_Rules.OnHeld(SideOf(direction), ullNow);
            break;
        case CRelayDirection::EPass::Nothing:
            break;
        case CRelayDirection::EPass::SourceClosed:
            return OnSourceClosed(direction);
        case CRelayDirection::EPass::Failed:
            m_Rules.OnFailed(ullNow);
            return false;
    }
    return !m_Rules.EndOnDeadline(ullNow);
}

// Every byte the closed side sent has been handed on by now.
bool CRelay::OnSourceClosed(CRelayDirection& closed) {
    const ULONGLONG ullNow = GetTickCount64();
    if (m_Rules.OnSourceClosed(SideOf(closed), closed.WasReset(), ullNow) ==
        CRelayRules::EClose::End) {
        return false;
    }
    if (!closed.PassOnClose()) {
        m_Rules.OnFailed(ullNow);
        return false;
    }
    return true;
}

// Waits for either socket's event, the first one's when both are signalled,
// and keeps what its socket reports. False on a stop request or a failure;
// a time-out is left to the deadlines.
bool CRelay::Wait() {
    CSocksSocket& first = m_bClientFirst ? m_Lan : m_Onward;
    CSocksSocket& second = m_bClientFirst ? m_Onward : m_Lan;
    const HANDLE handles[3] = {first.SocketEvent(), second.SocketEvent(), m_hStopEvent};
    const DWORD dwResult =
        WaitForMultipleObjects(3, handles, FALSE, m_Rules.TimeLeft(GetTickCount64()));
    if (dwResult == WAIT_TIMEOUT) {
        return true;
    }
    if (dwResult == WAIT_OBJECT_0 + 2) {
        m_Rules.OnStopped(GetTickCount64());
        return false;
    }
    if (dwResult > WAIT_OBJECT_0 + 1 ||
        !(dwResult == WAIT_OBJECT_0 ? first : second).GatherNetworkEvents()) {
        m_Rules.OnFailed(GetTickCount64());
        return false;
    }
    return true;
}

CRelay::ESide CRelay::SideOf(const CRelayDirection& direction) const {
    return &direction == &m_Upstream ? ESide::Client : ESide::Remote;
}

CRelayMeter& CRelay::MeterOf(const CRelayDirection& direction) {
    return &direction == &m_Upstream ? m_UpstreamMeter : m_DownstreamMeter;
}
