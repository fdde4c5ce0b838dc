#include "net/event/CEventTimer.h"

#include <utility>

CEventTimer::CEventTimer(CEventPort& port, std::function<void()> onDue)
    : m_Port(port), m_OnDue(std::move(onDue)) {}

// Unchecked: the owner of the port may have ended, and the thread that
// joined it tears down what it left (a resolver's timer, say).
CEventTimer::~CEventTimer() {
    Disarm();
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
    Disarm();
}

void CEventTimer::Disarm() {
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
