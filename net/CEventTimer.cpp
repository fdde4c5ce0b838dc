#include "net/CEventTimer.h"

#include <utility>

CEventTimer::CEventTimer(CEventPort& port, std::function<void()> onDue)
    : m_Port(port), m_OnDue(std::move(onDue)) {}

CEventTimer::~CEventTimer() {
    Cancel();
}

void CEventTimer::Start(DWORD dwTimeout) {
    m_Port.CheckOwner("CEventTimer::Start");
    Cancel();
    if (dwTimeout == INFINITE) {
        return;
    }
    m_Position = m_Port.AddTimer(GetTickCount64() + dwTimeout, *this);
    m_bArmed = true;
}

void CEventTimer::Cancel() {
    m_Port.CheckOwner("CEventTimer::Cancel");
    if (m_bArmed) {
        m_Port.RemoveTimer(m_Position);
        m_bArmed = false;
    }
}

// The task may destroy the timer, so nothing of it is touched after.
void CEventTimer::Fire() {
    m_bArmed = false;
    m_OnDue();
}
