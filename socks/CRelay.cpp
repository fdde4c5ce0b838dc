#include "socks/CRelay.h"

#include <algorithm>

CRelay::CRelay(CSocksSocket& lan, CSocksSocket& onward, const CRelayBuffers& buffers,
               DWORD dwWriteTimeout, DWORD dwIdleTimeout, bool bHalfClose, HANDLE hStopEvent)
    : m_Lan(lan),
      m_Onward(onward),
      m_Upstream(lan, onward, buffers.ClientToDestination(), buffers.ClientToDestinationPipe(),
                 buffers.PieceSize(), dwWriteTimeout),
      m_Downstream(onward, lan, buffers.DestinationToClient(), buffers.DestinationToClientPipe(),
                   buffers.PieceSize(), dwWriteTimeout),
      m_dwIdleTimeout(dwIdleTimeout),
      m_bHalfClose(bHalfClose),
      m_hStopEvent(hStopEvent),
      m_IdleDeadline(IdleDeadline()) {}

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
    return Wait() && !IsPastDeadline();
}

bool CRelay::Serve(CRelayDirection& direction) {
    m_bClientFirst = &direction == &m_Downstream;
    switch (direction.Pass()) {
        case CRelayDirection::EPass::Moved:
            if (m_dwIdleTimeout != INFINITE) {
                m_IdleDeadline = IdleDeadline();
            }
            break;
        case CRelayDirection::EPass::Nothing:
            break;
        case CRelayDirection::EPass::SourceClosed:
            return OnSourceClosed(direction);
        case CRelayDirection::EPass::Failed:
            return false;
    }
    // Traffic the other way does not keep a stalled piece alive.
    return !IsPastDeadline();
}

// Every byte the closed side sent has been handed on by now.
bool CRelay::OnSourceClosed(CRelayDirection& closed) {
    const CRelayDirection& other = &closed == &m_Upstream ? m_Downstream : m_Upstream;
    return m_bHalfClose && !other.IsClosed() && closed.PassOnClose();
}

// Waits for either socket's event, the first one's when both are signalled,
// and keeps what its socket reports. False on a stop request or a failure;
// a time-out is left to the deadlines.
bool CRelay::Wait() {
    CSocksSocket& first = m_bClientFirst ? m_Lan : m_Onward;
    CSocksSocket& second = m_bClientFirst ? m_Onward : m_Lan;
    const HANDLE handles[3] = {first.SocketEvent(), second.SocketEvent(), m_hStopEvent};
    const DWORD dwResult = WaitForMultipleObjects(3, handles, FALSE, TimeLeft());
    if (dwResult == WAIT_TIMEOUT) {
        return true;
    }
    if (dwResult > WAIT_OBJECT_0 + 1) {
        return false;
    }
    return (dwResult == WAIT_OBJECT_0 ? first : second).GatherNetworkEvents();
}

DWORD CRelay::TimeLeft() const {
    return std::min({m_Upstream.TimeLeft(), m_Downstream.TimeLeft(), m_IdleDeadline.Remaining()});
}

// The idle time-out counts from the last byte moved.
CDeadline CRelay::IdleDeadline() const {
    return CDeadline(m_dwIdleTimeout);
}

// A destination took nothing of a pending piece for the write time-out, or
// nothing moved for the idle time-out.
bool CRelay::IsPastDeadline() const {
    return m_Upstream.TimeLeft() == 0 || m_Downstream.TimeLeft() == 0 || m_IdleDeadline.HasPassed();
}
