// Kernel objects, waits, threads and locks of the platform layer.
#include "net/Platform.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "net/linux/CCompletionPortObject.h"
#include "net/linux/CEventObject.h"
#include "net/linux/CFileObject.h"
#include "net/linux/CSemaphoreObject.h"
#include "net/linux/CThreadObject.h"
#include "net/linux/CTimerObject.h"
#include "net/sync/CDeadline.h"

namespace {

// Process-wide set-up, before main(): every event and timer is a descriptor,
// so a large pool needs far more than the usual soft limit; and a send to a
// closed peer must fail with an error, not end the process.
const bool g_bProcessReady = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

template <typename TObject, typename... TArgs>
HANDLE CreateObject(TArgs... args) {
    auto* pObject = new (std::nothrow) TObject(args...);
    if (pObject == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if constexpr (requires { pObject->IsValid(); }) {
        if (!pObject->IsValid()) {
            const DWORD dwError = GetLastError();
            pObject->Release();
            SetLastError(dwError);
            return nullptr;
        }
    }
    return pObject;
}

template <typename TObject>
TObject* ObjectOf(HANDLE hObject) {
    // The failure value of CreateFileA points nowhere.
    auto* pObject = hObject != INVALID_HANDLE_VALUE ? dynamic_cast<TObject*>(hObject) : nullptr;
    if (pObject == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return pObject;
}

// The time left for poll: -1 for none, else clamped to what poll takes.
int PollMilliseconds(const CDeadline& deadline) {
    const DWORD dwRemaining = deadline.Remaining();
    return dwRemaining == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(dwRemaining, INT_MAX));
}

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
bool PollFds(pollfd* pFds, int nFds, int nMilliseconds) {
    while (poll(pFds, static_cast<nfds_t>(nFds), nMilliseconds) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The registrations of one waiting thread with every object of its wait, and
// the poll set: the thread's own descriptor first, then one entry an object.
// It lives on the waiting thread's stack, room for nMost objects.
template <DWORD nMost>
class CWaitSet {
  public:
    CWaitSet(DWORD nCount, const HANDLE* lpHandles)
        : m_nCount(nCount), m_lpHandles(lpHandles), m_Waiter(CWaiter::ForThisThread()) {
        m_Fds[0] = {m_Waiter.Fd(), POLLIN, 0};
    }

    bool IsValid() const { return m_Fds[0].fd >= 0; }

    // Returns whether any object was signalled already. bSignalled, when
    // given, receives that for each object, whose entry is then not polled.
    bool Register(bool* bSignalled = nullptr) {
        m_Waiter.Reset();
        bool bAny = false;
        for (DWORD i = 0; i < m_nCount; ++i) {
            m_Nodes[i] = SWaitNode{&m_Waiter, nullptr, nullptr, false};
            const bool bNow = m_lpHandles[i]->AddWaiter(&m_Nodes[i], &m_Fds[i + 1]);
            if (bSignalled != nullptr) {
                bSignalled[i] = bNow;
                m_Fds[i + 1].fd = bNow ? -1 : m_Fds[i + 1].fd;
            }
            bAny = bAny || bNow;
        }
        return bAny;
    }

    // nTaken: the index of the object the wait took, or -1.
    void Unregister(int nTaken) {
        for (DWORD i = 0; i < m_nCount; ++i) {
            m_lpHandles[i]->RemoveWaiter(&m_Nodes[i], static_cast<int>(i) == nTaken);
        }
    }

    // A wake already delivered, or bReady, makes the poll only look.
    bool Poll(const CDeadline& deadline, bool bReady) {
        const int nMilliseconds = bReady || m_Waiter.IsWoken() ? 0 : PollMilliseconds(deadline);
        return PollFds(m_Fds, static_cast<int>(m_nCount) + 1, nMilliseconds);
    }

    CKernelObject::EState TryAcquire(DWORD i, bool bConsume) {
        return m_lpHandles[i]->TryAcquire(&m_Fds[i + 1], bConsume);
    }

  private:
    const DWORD m_nCount;
    const HANDLE* const m_lpHandles;
    CWaiter& m_Waiter;
    SWaitNode m_Nodes[nMost];
    pollfd m_Fds[1 + nMost];
};

// A look at every object without registering with any, which is all a wait
// costs while one of them is signalled already, as on a busy relay: their
// descriptors are polled without waiting and the first signalled is taken;
// -1 when none was.
template <DWORD nMost>
int TakeAtOnce(DWORD nCount, const HANDLE* lpHandles) {
    pollfd fds[nMost];
    bool bPoll = false;
    for (DWORD i = 0; i < nCount; ++i) {
        lpHandles[i]->GetPollEntry(&fds[i]);
        bPoll = bPoll || fds[i].fd >= 0;
    }
    if (bPoll && poll(fds, nCount, 0) < 0) {
        return -1;  // interrupted: the full wait looks again
    }
    for (DWORD i = 0; i < nCount; ++i) {
        if (lpHandles[i]->TryAcquire(&fds[i], true) == CKernelObject::EState::Signalled) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

template <DWORD nMost>
DWORD WaitForAny(DWORD nCount, const HANDLE* lpHandles, const CDeadline& deadline) {
    const int nTaken = TakeAtOnce<nMost>(nCount, lpHandles);
    if (nTaken >= 0) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(nTaken);
    }
    if (deadline.HasPassed()) {
        return WAIT_TIMEOUT;
    }
    CWaitSet<nMost> waitSet(nCount, lpHandles);
    if (!waitSet.IsValid()) {
        return WAIT_FAILED;
    }
    for (;;) {
        // An object signalled before the registration wakes nobody: look only.
        if (!waitSet.Poll(deadline, waitSet.Register())) {
            waitSet.Unregister(-1);
            return WAIT_FAILED;
        }
        int nAcquired = -1;
        for (DWORD i = 0; i < nCount && nAcquired < 0; ++i) {
            if (waitSet.TryAcquire(i, true) == CKernelObject::EState::Signalled) {
                nAcquired = static_cast<int>(i);
            }
        }
        waitSet.Unregister(nAcquired);
        if (nAcquired >= 0) {
            return WAIT_OBJECT_0 + static_cast<DWORD>(nAcquired);
        }
        if (deadline.HasPassed()) {
            return WAIT_TIMEOUT;
        }
    }
}

// Polls only the objects not yet signalled, and the objects without
// descriptors wake the thread only when they change, so those already
// signalled cannot make the wait spin while it waits for the rest.
template <DWORD nMost>
DWORD WaitForAll(DWORD nCount, const HANDLE* lpHandles, const CDeadline& deadline) {
    CWaitSet<nMost> waitSet(nCount, lpHandles);
    if (!waitSet.IsValid()) {
        return WAIT_FAILED;
    }
    bool bSignalled[nMost];
    for (;;) {
        waitSet.Register(bSignalled);
        const bool bAll = std::all_of(bSignalled, bSignalled + nCount, [](bool b) { return b; });
        if (bAll) {
            for (DWORD i = 0; i < nCount; ++i) {
                lpHandles[i]->TryAcquire(nullptr, true);
            }
            waitSet.Unregister(-1);
            return WAIT_OBJECT_0;
        }
        if (deadline.HasPassed()) {
            waitSet.Unregister(-1);
            return WAIT_TIMEOUT;
        }
        const bool bPolled = waitSet.Poll(deadline, false);
        for (DWORD i = 0; bPolled && i < nCount; ++i) {
            if (!bSignalled[i]) {
                waitSet.TryAcquire(i, false);  // records what the poll saw
            }
        }
        waitSet.Unregister(-1);
        if (!bPolled) {
            return WAIT_FAILED;
        }
    }
}

template <DWORD nMost>
DWORD Wait(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, const CDeadline& deadline) {
    return bWaitAll ? WaitForAll<nMost>(nCount, lpHandles, deadline)
                    : WaitForAny<nMost>(nCount, lpHandles, deadline);
}

// Every wait of the server is for a few objects; its frame is then small
// enough for a worker serving a relay to need no more stack pages than one
// at rest.
constexpr DWORD FEW_OBJECTS = 4;

}  // namespace

DWORD GetLastError() {
    return static_cast<DWORD>(errno);
}

void SetLastError(DWORD dwError) {
    errno = static_cast<int>(dwError);
}

ULONGLONG GetTickCount64() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    hObject->Release();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, const char*) {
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

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                        const char*) {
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
    if (!pSemaphore->ReleaseCount(lReleaseCount, lpPreviousCount)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, const char*) {
    return CreateObject<CTimerObject>(bManualReset != FALSE);
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, void*, BOOL) {
    auto* pTimer = ObjectOf<CTimerObject>(hTimer);
    if (pTimer == nullptr) {
        return FALSE;
    }
    if (lpDueTime == nullptr || lpDueTime->QuadPart > 0 || lPeriod != 0 ||
        pfnCompletionRoutine != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Relative due times are negative; negate without overflowing INT64_MIN.
    const uint64_t nDue = 0 - static_cast<uint64_t>(lpDueTime->QuadPart);
    return pTimer->ArmRelative(nDue) ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (!ValidHandles(nCount, lpHandles)) {
        return WAIT_FAILED;
    }
    // A poll interrupted on the way leaves EINTR behind; only a failed wait
    // has a last error of its own.
    const DWORD dwLastError = GetLastError();
    const CDeadline deadline(dwMilliseconds);
    const DWORD dwResult = nCount <= FEW_OBJECTS
                               ? Wait<FEW_OBJECTS>(nCount, lpHandles, bWaitAll, deadline)
                               : Wait<MAXIMUM_WAIT_OBJECTS>(nCount, lpHandles, bWaitAll, deadline);
    if (dwResult != WAIT_FAILED) {
        SetLastError(dwLastError);
    }
    return dwResult;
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
        const DWORD dwError = GetLastError();
        pThread->Release();
        SetLastError(dwError);
        return 0;
    }
    if (pThreadId != nullptr) {
        *pThreadId = 0;
    }
    return reinterpret_cast<uintptr_t>(static_cast<HANDLE>(pThread));
}

DWORD ResumeThread(HANDLE hThread) {
    auto* pThread = ObjectOf<CThreadObject>(hThread);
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

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* lpCriticalSection, DWORD) {
    lpCriticalSection->m_pImpl = new (std::nothrow) std::recursive_mutex;
    if (lpCriticalSection->m_pImpl == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

void EnterCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl)->unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
    delete static_cast<std::recursive_mutex*>(lpCriticalSection->m_pImpl);
    lpCriticalSection->m_pImpl = nullptr;
}

LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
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
    while (!pPort->TryTake(&packet)) {
        const DWORD dwResult = WaitForSingleObject(CompletionPort, deadline.Remaining());
        if (dwResult == WAIT_TIMEOUT) {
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

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
    if (lpFileName == nullptr || dwDesiredAccess != FILE_APPEND_DATA ||
        dwCreationDisposition != OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE hFile = CreateObject<CFileObject>(lpFileName);
    return hFile != nullptr ? hFile : INVALID_HANDLE_VALUE;
}

HANDLE GetStdHandle(DWORD nStdHandle) {
    // Made once and kept for the process's life, as its standard handles are.
    static const HANDLE hOutput = CreateObject<CFileObject>(STDOUT_FILENO);
    static const HANDLE hError = CreateObject<CFileObject>(STDERR_FILENO);
    switch (nStdHandle) {
        case STD_OUTPUT_HANDLE:
            return hOutput;
        case STD_ERROR_HANDLE:
            return hError;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* pFile = ObjectOf<CFileObject>(hFile);
    if (pFile == nullptr) {
        return FALSE;
    }
    DWORD dwWritten = 0;
    const bool bWritten = pFile->Append(lpBuffer, nNumberOfBytesToWrite, dwWritten);
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = dwWritten;
    }
    return bWritten ? TRUE : FALSE;
}

DWORD GetModuleFileNameA(void*, char* lpFilename, DWORD nSize) {
    if (nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const ssize_t nLength = readlink("/proc/self/exe", lpFilename, nSize);
    if (nLength <= 0) {
        return 0;
    }
    if (static_cast<DWORD>(nLength) >= nSize) {
        lpFilename[nSize - 1] = '\0';
        SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
        return nSize;
    }
    lpFilename[nLength] = '\0';
    return static_cast<DWORD>(nLength);
}

DWORD GetProcessHandleLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= INFINITE) {
        return INFINITE;
    }
    return static_cast<DWORD>(limit.rlim_cur);
}

DWORD GetProcessCpuCount() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    return static_cast<DWORD>(std::clamp(CPU_COUNT(&cpus), 1, 64));
}
