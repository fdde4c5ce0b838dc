// Kernel objects, waits, threads and locks of the platform layer.
#include "net/Platform.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "net/CCompletionPortObject.h"
#include "net/CEventObject.h"
#include "net/CSemaphoreObject.h"
#include "net/CThreadObject.h"
#include "net/CTimerObject.h"

namespace {

// Process-wide set-up, before main(): every event and timer is a descriptor,
// so a large pool needs far more than the usual soft limit; and a send to a
// closed peer must fail with an error, not end the process.
const bool g_bProcessReady = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // A process may raise its soft limit up to the hard one without privileges. The result is
        // not checked: on failure the old limit stays.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Makes a kernel object and returns it as a handle, or null with the last error set. A type that
// has IsValid() is asked whether its construction worked; the test is made at compile time, so
// types without it need no stub.
template <typename TObject, typename... TArgs>
HANDLE CreateObject(TArgs... args) {
    auto* pObject = new (std::nothrow) TObject(args...);
    if (pObject == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if constexpr (requires { pObject->IsValid(); }) {
        if (!pObject->IsValid()) {
            // Release may make system calls that overwrite errno, so the cause of the failure is
            // kept across it.
            const DWORD dwError = GetLastError();
            pObject->Release();
            SetLastError(dwError);
            return nullptr;
        }
    }
    return pObject;
}

// Checks at run time that a handle is of the type a call needs. Null or an object of another type
// gives null with ERROR_INVALID_HANDLE, so callers only have to return their failure value.
template <typename TObject>
TObject* ObjectOf(HANDLE hObject) {
    auto* pObject = dynamic_cast<TObject*>(hObject);
    if (pObject == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return pObject;
}

// Milliseconds left for poll: -1 for INFINITE, else clamped to what poll takes.
class CDeadline {
  public:
    // Fixes the end once, so that a wait which polls or sleeps several times does not grow longer
    // with each round. For INFINITE the end is computed too but never read.
    explicit CDeadline(DWORD dwMilliseconds)
        : m_bInfinite(dwMilliseconds == INFINITE),
          m_End(std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds)) {}

    int Remaining() const {
        if (m_bInfinite) {
            return -1;
        }
        // Rounded up: with 0.3 ms left this gives 1, not 0, so the wait neither ends early nor
        // spins through zero time-outs.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_End - std::chrono::steady_clock::now());
        // A wait of 3,000,000,000 ms first yields INT_MAX (2,147,483,647); the wait loops then
        // find the deadline not expired and go round again for the rest.
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    bool Expired() const { return !m_bInfinite && Remaining() == 0; }

  private:
    bool m_bInfinite;
    std::chrono::steady_clock::time_point m_End;
};

// The upper bound on nCount also protects the fixed arrays that the waits keep on the stack, so
// this must run before any of them.
bool ValidHandles(DWORD nCount, const HANDLE* lpHandles) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < nCount; ++i) {
        if (lpHandles[i] == nullptr || lpHandles[i] == INVALID_HANDLE_VALUE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

// Waits until poll reports something; false when the wait failed.
bool PollFds(pollfd* pFds, int nFds, const CDeadline& deadline) {
    // A signal that interrupts poll restarts it with the time then left. A time-out (result 0)
    // also returns true: callers test the objects once more and check the deadline themselves.
    while (poll(pFds, static_cast<nfds_t>(nFds), deadline.Remaining()) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Index of the first object taken, or -1.
int TakeFirstSignalled(DWORD nCount, const HANDLE* lpHandles) {
    // Goes in index order and stops at the first success, so the lowest signalled index wins and
    // no later object is consumed.
    for (DWORD i = 0; i < nCount; ++i) {
        if (lpHandles[i]->TryAcquire(nullptr, true) == CKernelObject::EState::Signalled) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Every object can tell its state without a poll: the thread registers with
// each and sleeps until one of them wakes it, so a release wakes only as many
// threads as it can satisfy.
DWORD WaitForAnyRegistered(DWORD nCount, const HANDLE* lpHandles, const CDeadline& deadline) {
    CWaiter& waiter = CWaiter::ForThisThread();
    SWaitNode nodes[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        // Must come before the registration: a wake that arrives once a node is linked has to
        // survive until Sleep, or it would be lost.
        waiter.Reset();
        for (DWORD i = 0; i < nCount; ++i) {
            nodes[i] = SWaitNode{&waiter};
            lpHandles[i]->AddWaiter(&nodes[i]);
        }
        // Tested only after registering with every object. A signal before this test is seen by
        // it, and one after it wakes the waiter, so none falls between test and sleep.
        int nTaken = TakeFirstSignalled(nCount, lpHandles);
        if (nTaken < 0 && waiter.Sleep(deadline.Remaining())) {
            nTaken = TakeFirstSignalled(nCount, lpHandles);
        }
        // Each node is unlinked before the next round reuses it or the function returns, since it
        // lives on this stack. The flag tells an object whether it was the one taken; one that
        // woke this thread in vain can then wake another waiter.
        for (DWORD i = 0; i < nCount; ++i) {
            lpHandles[i]->RemoveWaiter(&nodes[i], static_cast<int>(i) == nTaken);
        }
        if (nTaken >= 0) {
            return WAIT_OBJECT_0 + static_cast<DWORD>(nTaken);
        }
        // Reached after a time-out, or after a wake whose signal another thread took first; in the
        // latter case the loop registers again for the time left.
        if (deadline.Expired()) {
            return WAIT_TIMEOUT;
        }
    }
}

// A single object that needs a poll sends the whole set down the poll path, because a thread
// cannot sleep on its waiter and in poll at once.
bool AnyNeedsPoll(DWORD nCount, const HANDLE* lpHandles) {
    for (DWORD i = 0; i < nCount; ++i) {
        if (lpHandles[i]->NeedsPoll()) {
            return true;
        }
    }
    return false;
}

DWORD WaitForAny(DWORD nCount, const HANDLE* lpHandles, const CDeadline& deadline) {
    if (!AnyNeedsPoll(nCount, lpHandles)) {
        return WaitForAnyRegistered(nCount, lpHandles, deadline);
    }
    // Objects whose state is known without a poll are taken at once, up to
    // the first one that needs a poll to tell.
    for (DWORD i = 0; i < nCount; ++i) {
        const auto state = lpHandles[i]->TryAcquire(nullptr, true);
        if (state == CKernelObject::EState::Signalled) {
            return WAIT_OBJECT_0 + i;
        }
        // Stopping here keeps the lowest index first: if object 0 is unknown and object 1
        // signalled, taking 1 now could pass over a signalled 0.
        if (state == CKernelObject::EState::Unknown) {
            break;
        }
    }
    pollfd fds[MAXIMUM_WAIT_OBJECTS * CKernelObject::MAX_POLL_FDS];
    int offsets[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        int nFds = 0;
        for (DWORD i = 0; i < nCount; ++i) {
            // Objects may add different numbers of descriptors, so each one's start is noted:
            // counts of 1, 2 and 1 give offsets 0, 1 and 3.
            offsets[i] = nFds;
            const int nAdded = lpHandles[i]->AddPollFds(&fds[nFds]);
            if (nAdded < 0) {
                return WAIT_FAILED;
            }
            nFds += nAdded;
        }
        if (!PollFds(fds, nFds, deadline)) {
            return WAIT_FAILED;
        }
        // Poll only hints at the state. Another thread may have taken the signal meanwhile, so
        // TryAcquire decides, and when nothing is acquired the loop polls again.
        for (DWORD i = 0; i < nCount; ++i) {
            if (lpHandles[i]->TryAcquire(&fds[offsets[i]], true) ==
                CKernelObject::EState::Signalled) {
                return WAIT_OBJECT_0 + i;
            }
        }
        // Checked after the test, so that a time-out of 0 still looks at every object once.
        if (deadline.Expired()) {
            return WAIT_TIMEOUT;
        }
    }
}

// Polls only the objects not yet signalled, so that those already signalled
// cannot make the wait spin while it waits for the rest.
DWORD WaitForAll(DWORD nCount, const HANDLE* lpHandles, const CDeadline& deadline) {
    pollfd fds[MAXIMUM_WAIT_OBJECTS * CKernelObject::MAX_POLL_FDS];
    int offsets[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        int nFds = 0;
        for (DWORD i = 0; i < nCount; ++i) {
            offsets[i] = -1;
            // Tests without consuming: an auto-reset event or a semaphore must keep its signal
            // while the others are still awaited.
            if (lpHandles[i]->TryAcquire(nullptr, false) != CKernelObject::EState::Signalled) {
                offsets[i] = nFds;
                const int nAdded = lpHandles[i]->AddPollFds(&fds[nFds]);
                if (nAdded < 0) {
                    return WAIT_FAILED;
                }
                nFds += nAdded;
            }
        }
        if (nFds == 0) {
            for (DWORD i = 0; i < nCount; ++i) {
                lpHandles[i]->TryAcquire(nullptr, true);
            }
            return WAIT_OBJECT_0;
        }
        // Comes after the test of all objects, so a time-out of 0 succeeds when everything is
        // already signalled.
        if (deadline.Expired()) {
            return WAIT_TIMEOUT;
        }
        if (!PollFds(fds, nFds, deadline)) {
            return WAIT_FAILED;
        }
        // Hands each polled object its own poll results. The returned state is not used, as the
        // next round asks every object afresh.
        for (DWORD i = 0; i < nCount; ++i) {
            if (offsets[i] >= 0) {
                lpHandles[i]->TryAcquire(&fds[offsets[i]], false);
            }
        }
    }
}

}  // namespace

// The last error is errno itself, so any library call in between may change it. Code that cleans
// up before it reports a failure saves the value first.
DWORD GetLastError() {
    return static_cast<DWORD>(errno);
}

void SetLastError(DWORD dwError) {
    errno = static_cast<int>(dwError);
}

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    hObject->Release();
    return TRUE;
}

// The name and security attributes are ignored: two calls with the same name make two separate
// events.
HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, const char*) {
    return CreateObject<CEventObject>(bManualReset != FALSE, bInitialState != FALSE);
}

BOOL SetEvent(HANDLE hEvent) {
    auto* pEvent = ObjectOf<CEventObject>(hEvent);
    if (pEvent == nullptr) {
        return FALSE;
    }
    pEvent->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto* pEvent = ObjectOf<CEventObject>(hEvent);
    if (pEvent == nullptr) {
        return FALSE;
    }
    pEvent->Reset();
    return TRUE;
}

HANDLE CreateSemaphoreA(void*, LONG lInitialCount, LONG lMaximumCount, const char*) {
    // A semaphore may start empty or full: 0 of 1 and 1 of 1 are accepted, 2 of 1 is refused.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateObject<CSemaphoreObject>(lInitialCount, lMaximumCount);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount) {
    auto* pSemaphore = ObjectOf<CSemaphoreObject>(hSemaphore);
    if (pSemaphore == nullptr) {
        return FALSE;
    }
    // Whatever makes ReleaseCount refuse is reported as too many posts.
    if (!pSemaphore->ReleaseCount(lReleaseCount, lpPreviousCount)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateWaitableTimerA(void*, BOOL bManualReset, const char*) {
    return CreateObject<CTimerObject>(bManualReset != FALSE);
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, void*, BOOL) {
    auto* pTimer = ObjectOf<CTimerObject>(hTimer);
    if (pTimer == nullptr) {
        return FALSE;
    }
    // Takes only one-shot timers with a relative due time and no completion routine. A due time of
    // 0 passes; a positive one would be an absolute date.
    if (lpDueTime == nullptr || lpDueTime->QuadPart > 0 || lPeriod != 0 ||
        pfnCompletionRoutine != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Relative due times are negative; negate without overflowing INT64_MIN.
    const uint64_t nDue = 0 - static_cast<uint64_t>(lpDueTime->QuadPart);
    // Due times count units of 100 ns: a QuadPart of -10,000,000 becomes 10,000,000, one second
    // from now.
    return pTimer->ArmRelative(nDue) ? TRUE : FALSE;
}

// A wait for any of one handle, so it gives WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (!ValidHandles(nCount, lpHandles)) {
        return WAIT_FAILED;
    }
    const CDeadline deadline(dwMilliseconds);
    return bWaitAll ? WaitForAll(nCount, lpHandles, deadline)
                    : WaitForAny(nCount, lpHandles, deadline);
}

uintptr_t _beginthreadex(void*, unsigned uStackSize, unsigned (*pStartAddress)(void*),
                         void* pArgList, unsigned uInitFlag, unsigned* pThreadId) {
    auto* pThread = new (std::nothrow)
        CThreadObject(pStartAddress, pArgList, (uInitFlag & CREATE_SUSPENDED) != 0);
    if (pThread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (!pThread->Launch(uStackSize)) {
        // Kept across Release, as in CreateObject; the caller sees 0 and the error from Launch.
        const DWORD dwError = GetLastError();
        pThread->Release();
        SetLastError(dwError);
        return 0;
    }
    if (pThreadId != nullptr) {
        *pThreadId = 0;
    }
    // Converted to HANDLE before it becomes an integer, because callers cast the integer straight
    // back to HANDLE and a base pointer need not equal the derived one.
    return reinterpret_cast<uintptr_t>(static_cast<HANDLE>(pThread));
}

DWORD ResumeThread(HANDLE hThread) {
    auto* pThread = ObjectOf<CThreadObject>(hThread);
    // Zero or more is a valid result of a resume, so a bad handle is told by all bits set.
    return pThread == nullptr ? static_cast<DWORD>(-1) : pThread->Resume();
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    auto* pThread = ObjectOf<CThreadObject>(hThread);
    return pThread != nullptr && pThread->SetPriority(nPriority) ? TRUE : FALSE;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
    auto* pThread = ObjectOf<CThreadObject>(hThread);
    return pThread != nullptr && pThread->GetExitCode(lpExitCode) ? TRUE : FALSE;
}

// The spin count is ignored. A recursive mutex lets the owning thread enter again; it must leave
// as often as it entered.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* lpCriticalSection, DWORD) {
    lpCriticalSection->m_pImpl = new (std::nothrow) std::recursive_mutex;
    if (lpCriticalSection->m_pImpl == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

// Needs a section that was initialized and not yet deleted: m_pImpl is used unchecked.
void EnterCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl)->unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    delete static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl);
    // Cleared so that a second delete does nothing; no thread may hold the section when it is
    // deleted.
    lpCriticalSection->m_pImpl = nullptr;
}

LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the builtin writes the value it found into Comparand; on a match Comparand
    // already equals it. Either way the old value is returned: with 5 stored, comparand 3 changes
    // nothing and returns 5, while comparand 5 stores Exchange and returns 5.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR, DWORD) {
    if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);  // only free-standing packet queues
        return nullptr;
    }
    return CreateObject<CCompletionPortObject>();
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, OVERLAPPED* lpOverlapped) {
    auto* pPort = ObjectOf<CCompletionPortObject>(CompletionPort);
    return pPort != nullptr &&
                   pPort->Post({dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped})
               ? TRUE
               : FALSE;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* lpNumberOfBytes,
                               ULONG_PTR* lpCompletionKey, OVERLAPPED** lpOverlapped,
                               DWORD dwMilliseconds) {
    auto* pPort = ObjectOf<CCompletionPortObject>(CompletionPort);
    *lpOverlapped = nullptr;
    if (pPort == nullptr) {
        return FALSE;
    }
    const CDeadline deadline(dwMilliseconds);
    CCompletionPortObject::SPacket packet;
    // The wait only tells that a packet may be there and takes none, so another thread can get it
    // first; then this one waits again for the time left.
    while (!pPort->TryTake(&packet)) {
        const DWORD dwRemaining =
            deadline.Remaining() < 0 ? INFINITE : static_cast<DWORD>(deadline.Remaining());
        const DWORD dwResult = WaitForSingleObject(CompletionPort, dwRemaining);
        if (dwResult == WAIT_TIMEOUT) {
            // Lets the caller tell a time-out from a failed wait, as both return FALSE with a null
            // lpOverlapped.
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
        if (dwResult == WAIT_FAILED) {
            return FALSE;
        }
    }
    *lpNumberOfBytes = packet.dwBytes;
    *lpCompletionKey = packet.nKey;
    *lpOverlapped = packet.pOverlapped;
    return TRUE;
}

DWORD GetModuleFileNameA(void*, char* lpFilename, DWORD nSize) {
    if (nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // readlink adds no terminator and cuts a long path without an error.
    const ssize_t nLength = readlink("/proc/self/exe", lpFilename, nSize);
    if (nLength <= 0) {
        return 0;
    }
    // A full buffer has no room for the terminator. With nSize 16, a path of 15 characters fits
    // and returns 15; one of 16 or more is cut to 15 and returns 16.
    if (static_cast<DWORD>(nLength) >= nSize) {
        lpFilename[nSize - 1] = '\0';
        SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
        return nSize;
    }
    lpFilename[nLength] = '\0';
    return static_cast<DWORD>(nLength);
}
