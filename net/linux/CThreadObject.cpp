/*
 * Runs a routine on a detached thread and signals the object, as an event, once the routine has
 * returned. Launch starts the thread, and Run waits at the gate until Resume brings the suspend
 * count to 0. The count, priority, thread id and exit code are shared under m_StateMutex.
 */
#include "net/linux/CThreadObject.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "net/linux/CWaiter.h"

namespace {

constexpr DWORD STILL_ACTIVE = 259;

// The nice value nearest to each priority level.
int NiceValueOf(int nPriority) {
    if (nPriority <= THREAD_PRIORITY_LOWEST) {
        return 10;
    }
    if (nPriority >= THREAD_PRIORITY_TIME_CRITICAL) {
        return -20;
    }
    // Levels between the limits move in steps of five: 1 gives -5 and -1 gives 5.
    return -5 * nPriority;
}

}  // namespace

CThreadObject::CThreadObject(unsigned (*pStartAddress)(void*), void* pArg, bool bSuspended)
    : CEventObject(true, false),
      m_pStartAddress(pStartAddress),
      m_pArg(pArg),
      m_dwSuspendCount(bSuspended ? 1 : 0) {}

bool CThreadObject::Launch(unsigned nStackSize) {
    // Made before the thread exists, so that running out of descriptors fails Launch and not a
    // later wait.
    m_WaiterFd = CWaiter::MakeDescriptor();
    if (!m_WaiterFd.IsValid()) {
        return false;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (nStackSize != 0) {
        pthread_attr_setstacksize(&attr, nStackSize);
    }
    // Taken before the thread is created, which may end and release it before pthread_create
    // returns.
    AddRef();  // the running thread's own reference
    const int nResult = pthread_create(&m_Thread, &attr, &CThreadObject::Entry, this);
    pthread_attr_destroy(&attr);
    if (nResult != 0) {
        Release();
        // pthread_create returns its error and does not set errno.
        SetLastError(static_cast<DWORD>(nResult));
        return false;
    }
    return true;
}

void* CThreadObject::Entry(void* pParam) {
    auto* pThis = static_cast<CThreadObject*>(pParam);
    pThis->Run();
    pThis->Release();
    return nullptr;
}

void CThreadObject::Run() {
    CWaiter::ForThisThread().Adopt(std::move(m_WaiterFd));
    {
        std::unique_lock lock(m_StateMutex);
        // The count is tested under the lock, so a Resume that came earlier is not missed.
        m_Resumed.wait(lock, [this] { return m_dwSuspendCount == 0; });
        m_Tid = gettid();
        ApplyPriority();
    }
    const DWORD dwExitCode = m_pStartAddress(m_pArg);
    {
        // The exit code is stored before Set, so whoever the event wakes reads the final code and
        // not STILL_ACTIVE.
        std::lock_guard lock(m_StateMutex);
        m_dwExitCode = dwExitCode;
        m_bEnded = true;
    }
    Set();
}

DWORD CThreadObject::Resume() {
    std::lock_guard lock(m_StateMutex);
    const DWORD dwPrevious = m_dwSuspendCount;
    // A count already at 0 stays there and wakes nobody.
    if (m_dwSuspendCount > 0 && --m_dwSuspendCount == 0) {
        m_Resumed.notify_one();
    }
    return dwPrevious;
}

bool CThreadObject::SetPriority(int nPriority) {
    std::lock_guard lock(m_StateMutex);
    m_nPriority = nPriority;
    // Before the gate the priority is only stored, and Run applies it later. After the end the id
    // is left alone, as the system may have given it to another thread.
    return m_Tid == 0 || m_bEnded || ApplyPriority();
}

// Idle maps to SCHED_IDLE, the rest to nice values of the normal policy.
bool CThreadObject::ApplyPriority() {
    sched_param param{};
    const int nPolicy = m_nPriority == THREAD_PRIORITY_IDLE ? SCHED_IDLE : SCHED_OTHER;
    if (sched_setscheduler(m_Tid, nPolicy, &param) != 0) {
        return false;
    }
    if (nPolicy == SCHED_IDLE) {
        return true;
    }
    const int nNice = NiceValueOf(m_nPriority);
    // No nice value used here is -1, so a failing getpriority cannot pass for a match.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(m_Tid)) == nNice ||
           setpriority(PRIO_PROCESS, static_cast<id_t>(m_Tid), nNice) == 0;
}

bool CThreadObject::GetExitCode(DWORD* pExitCode) {
    std::lock_guard lock(m_StateMutex);
    *pExitCode = m_bEnded ? m_dwExitCode : STILL_ACTIVE;
    return true;
}
