// The Linux event port. One round: the timers already due, one epoll_wait
// (not at all when records can go on already), the readiness it reports,
// the records that can go on, the posted tasks, the timers due by then.
#include "net/event/CEventPort.h"

#include <sys/eventfd.h>

#include <climits>
#include <utility>

#include "net/linux/CEventPortState.h"

namespace {

int PollTimeout(DWORD dwTimeout) {
    if (dwTimeout == INFINITE) {
        return -1;
    }
    return dwTimeout > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(dwTimeout);
}

}  // namespace

CEventPort::CEventPort() = default;

CEventPort::~CEventPort() = default;

bool CEventPort::Create() {
    auto pState = std::make_unique<CState>();
    if (!pState->Open()) {
        return false;
    }
    m_pState = std::move(pState);
    return true;
}

bool CEventPort::Wait(DWORD dwTimeout) {
    m_Owner.Claim("CEventPort::Wait");
    if (m_pState == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    CState& state = *m_pState;
    const DWORD dwPoll = RunDueTimers(dwTimeout);
    const bool bPolled = state.Poll(state.m_Ready.IsEmpty() ? dwPoll : 0);
    state.m_Ready.RunAll();
    state.RunPosted();
    RunDueTimers(0);
    // What those made ready goes on before the next poll: most of it is a
    // socket's next step, which a poll of no time would only delay by a call.
    state.m_Ready.RunAll();
    state.FreeRetired();
    return bPolled;
}

bool CEventPort::Post(std::function<void()> task) {
    if (m_pState == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return m_pState->Post(std::move(task));
}

CEventPort::CState::CState() = default;

CEventPort::CState::~CState() = default;

bool CEventPort::CState::Open() {
    m_Epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
    m_Wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_Epoll.IsValid() || !m_Wake.IsValid()) {
        return false;
    }
    // Level-triggered: it stays reported until RunPosted reads it.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (epoll_ctl(m_Epoll.Get(), EPOLL_CTL_ADD, m_Wake.Get(), &wake) != 0) {
        return false;
    }
    m_pScratch = std::make_unique_for_overwrite<BYTE[]>(SCRATCH_SIZE);
    return true;
}

bool CEventPort::CState::Poll(DWORD dwTimeout) {
    const int nReady = epoll_wait(m_Epoll.Get(), m_Batch, BATCH, PollTimeout(dwTimeout));
    if (nReady < 0) {
        return errno == EINTR;
    }
    for (int i = 0; i < nReady; ++i) {
        auto* pRecord = static_cast<CEventRecord*>(m_Batch[i].data.ptr);
        if (pRecord == nullptr) {
            m_bWoken = true;
        } else {
            pRecord->OnEvents(m_Batch[i].events);
        }
    }
    return true;
}

// The eventfd is read before the queue is taken: a post after the take
// finds the queue empty and writes it again, so none waits unwoken.
void CEventPort::CState::RunPosted() {
    if (!std::exchange(m_bWoken, false)) {
        return;
    }
    uint64_t nCount = 0;
    if (read(m_Wake.Get(), &nCount, sizeof nCount) < 0 && errno != EAGAIN) {
        return;
    }
    {
        std::lock_guard lock(m_PostMutex);
        m_Running.swap(m_Posted);
    }
    for (std::function<void()>& task : m_Running) {
        task();
    }
    m_Running.clear();
}

// Only the post that finds the queue empty writes the eventfd: the others'
// tasks are taken with its own.
bool CEventPort::CState::Post(std::function<void()> task) {
    bool bFirst;
    {
        std::lock_guard lock(m_PostMutex);
        bFirst = m_Posted.empty();
        m_Posted.push_back(std::move(task));
    }
    const uint64_t nOne = 1;
    return !bFirst || write(m_Wake.Get(), &nOne, sizeof nOne) == sizeof nOne;
}

void CEventPort::CState::Retire(std::unique_ptr<CEventRecord> pRecord) {
    m_Retired.push_back(std::move(pRecord));
}

void CEventPort::CState::FreeRetired() {
    m_Retired.clear();
}
