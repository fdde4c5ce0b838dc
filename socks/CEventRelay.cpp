#include "socks/CEventRelay.h"

#include <utility>

CEventRelay::CDirection::CDirection(CEventPort& port, CEventSocket& from, CEventSocket& to,
                                    std::function<void()> onStalled)
    : m_pFrom(&from), m_pTo(&to), m_WriteTimer(port, std::move(onStalled)) {}

CEventRelay::CEventRelay(CEventPort& port, CEventSocket& client, CEventSocket& onward,
                         const CSocksServerSettings& settings, std::function<void()> onEnded)
    : m_Upstream(port, client, onward, [this] { End(); }),
      m_Downstream(port, onward, client, [this] { End(); }),
      m_nPieceSize(static_cast<int>(settings.m_RelayBufferSize)),
      m_dwWriteTimeout(settings.m_WriteTimeout),
      m_dwIdleTimeout(settings.m_IdleTimeout),
      m_bHalfClose(settings.m_HalfClose),
      m_IdleTimer(port, [this] { OnIdleTimer(); }),
      m_OnEnded(std::move(onEnded)) {}

// The destination takes the unread bytes before anything else the client
// sends: the upstream direction starts once they are handed on.
void CEventRelay::Start(const std::vector<BYTE>& unread) {
    m_ullLastMoved = GetTickCount64();
    if (m_dwIdleTimeout != 0) {
        m_IdleTimer.Start(m_dwIdleTimeout);
    }
    Forward(m_Downstream);
    if (unread.empty()) {
        Forward(m_Upstream);
        return;
    }
    m_Upstream.m_WriteTimer.Start(m_dwWriteTimeout);
    m_Upstream.m_pTo->Send(unread.data(), static_cast<int>(unread.size()));
}

void CEventRelay::OnSent(int nError) {
    m_Upstream.m_WriteTimer.Cancel();
    if (nError != 0) {
        End();
        return;
    }
    Moved();
    Forward(m_Upstream);
}

void CEventRelay::OnForwarded(CEventSocket& source, IEventHandler::EForward eWhat, int nError) {
    (void)nError;
    CDirection& direction = &source == m_Upstream.m_pFrom ? m_Upstream : m_Downstream;
    switch (eWhat) {
        case IEventHandler::EForward::Held:
            // Progress restarts the time-out of the piece that waits.
            Moved();
            direction.m_WriteTimer.Start(m_dwWriteTimeout);
            return;
        case IEventHandler::EForward::Delivered:
            direction.m_WriteTimer.Cancel();
            Moved();
            Forward(direction);
            return;
        case IEventHandler::EForward::Ended:
            OnSourceClosed(direction);
            return;
        case IEventHandler::EForward::Failed:
            End();
            return;
    }
}

void CEventRelay::Forward(CDirection& direction) {
    if (!m_bEnded) {
        direction.m_pFrom->Forward(*direction.m_pTo, m_nPieceSize);
    }
}

// Every byte the closed side sent has been handed on by now.
void CEventRelay::OnSourceClosed(CDirection& closed) {
    closed.m_bClosed = true;
    const CDirection& other = &closed == &m_Upstream ? m_Downstream : m_Upstream;
    if (!m_bHalfClose || other.m_bClosed || !closed.m_pTo->Shutdown()) {
        End();
    }
}

void CEventRelay::Moved() {
    m_ullLastMoved = GetTickCount64();
}

void CEventRelay::OnIdleTimer() {
    const ULONGLONG ullIdle = GetTickCount64() - m_ullLastMoved;
    if (ullIdle >= m_dwIdleTimeout) {
        End();
        return;
    }
    m_IdleTimer.Start(static_cast<DWORD>(m_dwIdleTimeout - ullIdle));
}

void CEventRelay::End() {
    if (m_bEnded) {
        return;
    }
    m_bEnded = true;
    m_Upstream.m_WriteTimer.Cancel();
    m_Downstream.m_WriteTimer.Cancel();
    m_IdleTimer.Cancel();
    m_OnEnded();
}
