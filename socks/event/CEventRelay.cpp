#include "socks/event/CEventRelay.h"

#include <utility>

CEventRelay::CEventRelay(CEventPort& port, CEventSocket& client, CEventSocket& onward,
                         const CSocksServerSettings& settings, std::function<void()> onEnded)
    : m_Upstream{&client, &onward, ESide::Client, CRelayMeter(CMetrics::EDirection::ToRemote)},
      m_Downstream{&onward, &client, ESide::Remote, CRelayMeter(CMetrics::EDirection::ToClient)},
      m_nPieceSize(static_cast<int>(settings.m_RelayBufferSize)),
      m_Rules(settings, GetTickCount64()),
      m_Timer(port, [this] { OnTimer(); }),
      m_OnEnded(std::move(onEnded)) {}

// The destination takes the unread bytes before anything else the client
// sends: the upstream direction starts once they are handed on.
void CEventRelay::Start(const std::vector<BYTE>& unread) {
    m_ullUnread = unread.size();
    if (!unread.empty()) {
        m_Rules.OnHeld(ESide::Client, GetTickCount64());
    }
    ArmTimer();
    Forward(m_Downstream);
    if (unread.empty()) {
        Forward(m_Upstream);
        return;
    }
    m_Upstream.m_pTo->Send(unread.data(), static_cast<int>(unread.size()));
}

void CEventRelay::OnSent(int nError) {
    m_Rules.OnDelivered(ESide::Client);
    if (nError != 0) {
        m_Rules.OnFailed(GetTickCount64());
        End();
        return;
    }
    m_Rules.OnMoved(GetTickCount64());
    m_Upstream.m_ullSent = m_ullUnread;
    Meter(m_Upstream);
    Forward(m_Upstream);
}

void CEventRelay::OnForwarded(CEventSocket& source, IEventHandler::EForward eWhat, int nError) {
    (void)nError;
    CDirection& direction = &source == m_Upstream.m_pFrom ? m_Upstream : m_Downstream;
    const ULONGLONG ullNow = GetTickCount64();
    Meter(direction);
    switch (eWhat) {
        case IEventHandler::EForward::Held:
            // Progress restarts the time-out of the piece that waits.
            m_Rules.OnMoved(ullNow);
            m_Rules.OnHeld(direction.m_eSide, ullNow);
            ArmTimer();
            return;
        case IEventHandler::EForward::Delivered:
            m_Rules.OnDelivered(direction.m_eSide);
            m_Rules.OnMoved(ullNow);
            Forward(direction);
            return;
        case IEventHandler::EForward::Ended:
            OnSourceClosed(direction);
            return;
        case IEventHandler::EForward::Failed:
            m_Rules.OnFailed(ullNow);
            End();
            return;
    }
}

void CEventRelay::Stop() {
    m_Rules.OnStopped(GetTickCount64());
    End();
}

CRelayOutcome CEventRelay::Outcome() const {
    return {m_Rules.End(), m_ullUnread + m_Upstream.m_pFrom->ForwardedBytes(),
            m_Downstream.m_pFrom->ForwardedBytes(), m_Rules.DurationMs()};
}

void CEventRelay::Meter(CDirection& direction) {
    direction.m_Meter.Update(direction.m_ullSent + direction.m_pFrom->ForwardedBytes());
}

void CEventRelay::Forward(CDirection& direction) {
    if (!m_bEnded) {
        direction.m_pFrom->Forward(*direction.m_pTo, m_nPieceSize);
    }
}

// Every byte the closed side sent has been handed on by now.
void CEventRelay::OnSourceClosed(CDirection& closed) {
    const ULONGLONG ullNow = GetTickCount64();
    if (m_Rules.OnSourceClosed(closed.m_eSide, false, ullNow) == CRelayRules::EClose::End) {
        End();
    } else if (!closed.m_pTo->Shutdown()) {
        m_Rules.OnFailed(ullNow);
        End();
    } else {
        ArmTimer();
    }
}

void CEventRelay::ArmTimer() {
    m_Timer.Start(m_Rules.TimeLeft(GetTickCount64()));
}

void CEventRelay::OnTimer() {
    if (m_Rules.EndOnDeadline(GetTickCount64())) {
        End();
        return;
    }
    ArmTimer();
}

void CEventRelay::End() {
    if (m_bEnded) {
        return;
    }
    m_bEnded = true;
    m_Timer.Cancel();
    Meter(m_Upstream);
    Meter(m_Downstream);
    m_OnEnded();
}
