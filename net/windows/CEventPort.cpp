// The event port on a completion port: see CEventPortState.h.
#include "net/event/CEventPort.h"

#include <utility>

#include "net/windows/CEventPortState.h"

namespace {

// The wait until the first timer is due, at most dwLimit; 0 when one is due.
DWORD UntilFirstTimer(const auto& timers, DWORD dwLimit) {
    if (timers.empty()) {
        return dwLimit;
    }
    const ULONGLONG ullDue = timers.begin()->first;
    const ULONGLONG ullNow = GetTickCount64();
    const ULONGLONG ullLeft = ullDue > ullNow ? ullDue - ullNow : 0;
    return ullLeft < dwLimit ? static_cast<DWORD>(ullLeft) : dwLimit;
}

}  // namespace

CEventPort::CEventPort() : m_pState(std::make_unique<CState>()) {}

CEventPort::~CEventPort() = default;

bool CEventPort::Create() {
    return m_pState->Create();
}

// The timers run after the completions, so that a wait that ends at a due
// timer still reports what arrived with it.
bool CEventPort::Wait(DWORD dwTimeout) {
    m_Owner.Claim("CEventPort::Wait");
    if (!m_pState->Dispatch(UntilFirstTimer(m_Timers, dwTimeout))) {
        return false;
    }
    RunDueTimers(0);
    return true;
}

bool CEventPort::Post(std::function<void()> task) {
    return m_pState->Post(std::move(task));
}
