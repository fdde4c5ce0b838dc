// The part of the event port that is the same on every system: its timers,
// ordered by due time on the tick count.
#include "net/event/CEventPort.h"

#include "net/event/CEventTimer.h"

CEventPort::CTimers::iterator CEventPort::AddTimer(ULONGLONG ullDue, CEventTimer& timer) {
    return m_Timers.emplace(ullDue, &timer);
}

void CEventPort::RemoveTimer(CTimers::iterator position) {
    m_Timers.erase(position);
}

// A task may start or cancel other timers, so the first is looked up anew
// each time.
DWORD CEventPort::RunDueTimers(DWORD dwLimit) {
    for (;;) {
        if (m_Timers.empty()) {
            return dwLimit;
        }
        const auto first = m_Timers.begin();
        const ULONGLONG ullNow = GetTickCount64();
        if (first->first > ullNow) {
            const ULONGLONG ullLeft = first->first - ullNow;
            return ullLeft < dwLimit ? static_cast<DWORD>(ullLeft) : dwLimit;
        }
        CEventTimer* pTimer = first->second;
        m_Timers.erase(first);
        pTimer->Fire();
    }
}
