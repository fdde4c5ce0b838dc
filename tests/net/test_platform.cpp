// The kernel-style primitives the server relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWinThread.h"
#include "tests/CTempDirectory.h"

namespace {

// Closes its handle when it leaves scope, so a test that an ASSERT ends early leaks none. The
// implicit copy would leave two owners closing one handle, so owners are built in place and tests
// pass m_h around instead.
struct CHandleOwner {
    explicit CHandleOwner(HANDLE h) : m_h(h) {}
    ~CHandleOwner() {
        if (m_h != nullptr) {
            CloseHandle(m_h);
        }
    }
    HANDLE m_h;
};

// An unnamed event. With bManual it stays signalled until ResetEvent; without it, the wait that it
// satisfies resets it.
HANDLE NewEvent(bool bManual, bool bSignalled) {
    return CreateEventA(nullptr, bManual, bSignalled, nullptr);
}

// The array holds c, b, a, so indices 1 and 2 start signalled. The first wait takes b and the
// second still finds a, which shows that the first did not reset both; the third finds nothing
// left.
TEST(WaitForAny, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    CHandleOwner a(NewEvent(false, true)), b(NewEvent(false, true)), c(NewEvent(false, false));
    HANDLE handles[] = {c.m_h, b.m_h, a.m_h};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForAny, ManualResetStaysSignalledAutoResetIsConsumed) {
    CHandleOwner manual(NewEvent(true, true)), automatic(NewEvent(false, true));
    // Three waits in a row: a wait that reset the manual event would make the second one time out.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(manual.m_h, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(automatic.m_h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.m_h, 0), WAIT_TIMEOUT);
    ResetEvent(manual.m_h);
    EXPECT_EQ(WaitForSingleObject(manual.m_h, 0), WAIT_TIMEOUT);
    // An event holds a state and not a count, so two sets satisfy one wait and the next one times
    // out.
    SetEvent(automatic.m_h);
    SetEvent(automatic.m_h);  // setting a signalled event changes nothing
    EXPECT_EQ(WaitForSingleObject(automatic.m_h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.m_h, 0), WAIT_TIMEOUT);
}

TEST(WaitForAny, BlocksUntilAnotherThreadSignalsAndHonoursTimeouts) {
    CHandleOwner event(NewEvent(false, false));
    // Taken before the wait, so that the measured time covers all of it: a timeout reported before
    // the 100 ms are over fails the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.m_h, 100), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The delay makes it likely that the wait below is already blocked when the event is set. If
    // it is not, the event keeps its signal and the wait returns at once with the same result.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(event.m_h);
    });
    EXPECT_EQ(WaitForSingleObject(event.m_h, INFINITE), WAIT_OBJECT_0);
    setter.join();
}

// Waits of a few objects and of many take different paths: the last of any
// count is found, whether it was signalled before the wait or during it.
TEST(WaitForAny, FindsTheLastObjectOfFewOrMany) {
    const DWORD counts[] = {1, 4, 5, MAXIMUM_WAIT_OBJECTS};
    for (const DWORD nCount : counts) {
        std::deque<CHandleOwner> owners;  // never moved: each closes its event
        std::vector<HANDLE> events;
        for (DWORD i = 0; i < nCount; ++i) {
            events.push_back(owners.emplace_back(NewEvent(false, false)).m_h);
        }
        // The result of a wait is WAIT_OBJECT_0 plus the index of the object found: for 5 events
        // the last one gives WAIT_OBJECT_0 + 4.
        const DWORD dwLast = WAIT_OBJECT_0 + nCount - 1;
        SetEvent(events.back());
        EXPECT_EQ(WaitForMultipleObjects(nCount, events.data(), FALSE, 0), dwLast) << nCount;
        // The wait before has reset this auto-reset event, so nothing is signalled now and only
        // the setter can end the next wait. Its limit of 10 seconds turns a lost signal into a
        // failure instead of a hang.
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SetEvent(events.back());
        });
        EXPECT_EQ(WaitForMultipleObjects(nCount, events.data(), FALSE, 10000), dwLast) << nCount;
        setter.join();
    }
}

// A null handle, a count of zero and a count one above the maximum each fail at once. The last
// error is checked for the third case, where the handles are null as well.
TEST(WaitForAny, RefusesBadArguments) {
    HANDLE none[] = {nullptr};
    EXPECT_EQ(WaitForMultipleObjects(1, none, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), TRUE, 0),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A maximum of zero is refused at creation. The count then goes from 1 to 2, and the release
// beyond the maximum leaves it at 2: exactly two waits succeed and the third times out. The last
// release reports 0 as the count before it.
TEST(Semaphore, CountsAndMaximum) {
    EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
    CHandleOwner sem(CreateSemaphoreA(nullptr, 1, 2, nullptr));
    LONG lPrevious = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem.m_h, 1, &lPrevious));
    EXPECT_EQ(lPrevious, 1);
    EXPECT_FALSE(ReleaseSemaphore(sem.m_h, 1, &lPrevious));  // would pass the maximum
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(sem.m_h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem.m_h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem.m_h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(sem.m_h, 2, &lPrevious));
    EXPECT_EQ(lPrevious, 0);
}

TEST(Semaphore, EachReleaseWakesOneOfManyWaiters) {
    CHandleOwner sem(CreateSemaphoreA(nullptr, 0, 100, nullptr));
    std::atomic<int> nWoken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // The limit lets a waiter that was not woken end too, so that the joins below return
            // and the count shows the failure.
            if (WaitForSingleObject(sem.m_h, 10000) == WAIT_OBJECT_0) {
                ++nWoken;
            }
        });
    }
    // One release of 4 serves four waiters whether they already wait or come later, since the
    // semaphore keeps what is not yet taken. The wait after the joins shows that nothing is left
    // over.
    ReleaseSemaphore(sem.m_h, 4, nullptr);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(nWoken, 4);
    EXPECT_EQ(WaitForSingleObject(sem.m_h, 0), WAIT_TIMEOUT);
}

// The body of the raw threads. pParam is the test's own counter, so the test has to wait for the
// thread before the counter leaves scope. The 7 is read back as the thread's exit code.
unsigned RecordRun(void* pParam) {
    static_cast<std::atomic<int>*>(pParam)->fetch_add(1);
    return 7;
}

TEST(Thread, SuspendedThreadRunsNothingUntilResumedAndItsHandleSignalsAtTheEnd) {
    std::atomic<int> nRuns{0};
    // _beginthreadex returns an integer that is 0 on failure, so after the cast a failure shows as
    // a null handle.
    CHandleOwner thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &RecordRun, &nRuns, CREATE_SUSPENDED, nullptr)));
    ASSERT_NE(thread.m_h, nullptr);
    // The thread is created suspended, so its handle must stay unsignalled and the counter at 0
    // for the whole wait.
    EXPECT_EQ(WaitForSingleObject(thread.m_h, 100), WAIT_TIMEOUT);
    EXPECT_EQ(nRuns, 0);
    // ResumeThread returns the suspend count before the call: 1 means that this call set the
    // thread running.
    EXPECT_EQ(ResumeThread(thread.m_h), 1u);
    EXPECT_EQ(WaitForSingleObject(thread.m_h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.m_h, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(nRuns, 1);
    DWORD dwExitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.m_h, &dwExitCode));
    EXPECT_EQ(dwExitCode, 7u);
    // A failed resume is told by the largest DWORD, since 0 is a valid suspend count.
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
}

TEST(Thread, WaitForAllOverSixtyFourThreadHandles) {
    std::atomic<int> nRuns{0};
    std::vector<HANDLE> threads;
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        threads.push_back(reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &RecordRun, &nRuns, CREATE_SUSPENDED, nullptr)));
        ASSERT_NE(threads.back(), nullptr);
    }
    // All threads are still suspended, so waiting for all of them has to time out. Without this
    // check a wait that returns too early could go unnoticed.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, threads.data(), TRUE, 50), WAIT_TIMEOUT);
    for (HANDLE h : threads) {
        ResumeThread(h);
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, threads.data(), TRUE, 10000),
              WAIT_OBJECT_0);
    // Each thread counts before it ends, so once all the handles are signalled the counter is
    // complete and needs no further waiting.
    EXPECT_EQ(nRuns, static_cast<int>(MAXIMUM_WAIT_OBJECTS));
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
}

TEST(Thread, PrioritiesIncludingIdle) {
    std::atomic<int> nRuns{0};
    CHandleOwner thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &RecordRun, &nRuns, CREATE_SUSPENDED, nullptr)));
    // Set while the thread is suspended, so that its whole body runs at the idle priority.
    EXPECT_TRUE(SetThreadPriority(thread.m_h, THREAD_PRIORITY_IDLE));
    ResumeThread(thread.m_h);
    EXPECT_EQ(WaitForSingleObject(thread.m_h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(nRuns, 1);
}

// A thread function in the form that AfxBeginThread takes. It stores 1 in the test's flag, which
// must outlive the thread.
UINT SetFlag(void* pParam) {
    static_cast<std::atomic<int>*>(pParam)->store(1);
    return 0;
}

TEST(Thread, FrameworkThreadObjectKeptAfterItsThreadEndsWithoutAutoDelete) {
    std::atomic<int> nFlag{0};
    CWinThread* pThread =
        AfxBeginThread(&SetFlag, &nFlag, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(pThread, nullptr);
    // Cleared before the thread is resumed, as it could otherwise end first. The wait on m_hThread
    // and the delete below both need the object to outlive its thread.
    pThread->m_bAutoDelete = FALSE;
    EXPECT_EQ(nFlag, 0);
    pThread->ResumeThread();
    EXPECT_EQ(WaitForSingleObject(pThread->m_hThread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(nFlag, 1);
    delete pThread;
}

// Two locks by one thread need two unlocks: after the first unlock the other thread must still be
// kept out, and it enters after the second.
TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CCriticalSection lock;
    lock.Lock();
    lock.Lock();
    std::atomic<bool> bEntered{false};
    std::thread other([&] {
        lock.Lock();
        bEntered = true;
        lock.Unlock();
    });
    // Gives the other thread time to reach its Lock. If it starts late, the check below still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bEntered);
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bEntered);
    lock.Unlock();
    other.join();
    EXPECT_TRUE(bEntered);
}

TEST(Interlocked, ExchangeReturnsThePreviousValue) {
    volatile LONG lValue = 0;
    EXPECT_EQ(InterlockedExchange(&lValue, 1), 0);
    EXPECT_EQ(InterlockedExchange(&lValue, 0), 1);
    // The second argument is the new value and the third the expected one. Both calls return 0,
    // the value found, so the final read of lValue is what shows that the second stored 5.
    EXPECT_EQ(InterlockedCompareExchange(&lValue, 5, 1), 0);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&lValue, 5, 0), 0);
    EXPECT_EQ(lValue, 5);
}

// Starting and joining a thread may set this thread's last error, so the
// other thread runs between two events.
TEST(LastError, IsPerThread) {
    // This thread sets its error before go, and the other sets its own before done. Both are
    // therefore in place when this thread reads its error again, and a shared one would read
    // ERROR_INVALID_HANDLE.
    CHandleOwner go(NewEvent(false, false)), done(NewEvent(false, false));
    std::thread other([&] {
        WaitForSingleObject(go.m_h, INFINITE);
        SetLastError(ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetEvent(done.m_h);
    });
    SetLastError(ERROR_NOT_SUPPORTED);
    SetEvent(go.m_h);
    WaitForSingleObject(done.m_h, INFINITE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    other.join();
}

TEST(CompletionPort, FirstInFirstOutWithTimeout) {
    // INVALID_HANDLE_VALUE with no existing port creates a new port that is tied to no file.
    CHandleOwner port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    ASSERT_NE(port.m_h, nullptr);
    // Only the addresses matter: they tell the three packets apart and are compared without being
    // followed.
    int payloads[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(PostQueuedCompletionStatus(port.m_h, static_cast<DWORD>(i), 0,
                                               reinterpret_cast<OVERLAPPED*>(&payloads[i])));
    }
    for (int i = 0; i < 3; ++i) {
        // No packet is posted with 99 bytes, so a value left unwritten by the call would be
        // noticed.
        DWORD dwBytes = 99;
        ULONG_PTR nKey = 99;
        OVERLAPPED* pOverlapped = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port.m_h, &dwBytes, &nKey, &pOverlapped, 0));
        EXPECT_EQ(dwBytes, static_cast<DWORD>(i));
        EXPECT_EQ(pOverlapped, reinterpret_cast<OVERLAPPED*>(&payloads[i]));
    }
    DWORD dwBytes;
    ULONG_PTR nKey;
    OVERLAPPED* pOverlapped;
    // The port is empty now. A timeout is reported as FALSE with WAIT_TIMEOUT as the last error,
    // not as a return value.
    EXPECT_FALSE(GetQueuedCompletionStatus(port.m_h, &dwBytes, &nKey, &pOverlapped, 20));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
}

TEST(Timer, WaitsTogetherWithEventsAndStaysSignalled) {
    CHandleOwner timer(CreateWaitableTimerA(nullptr, TRUE, nullptr));
    CHandleOwner stop(NewEvent(false, false));
    // A negative due time is relative and counts in units of 100 ns: 50 * 10000 units are 50 ms.
    LARGE_INTEGER due{.QuadPart = -50 * 10000LL};
    ASSERT_TRUE(SetWaitableTimer(timer.m_h, &due, 0, nullptr, nullptr, FALSE));
    HANDLE handles[] = {stop.m_h, timer.m_h};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The timer at index 1 is still signalled, but the event at index 0 is now signalled too and
    // the lowest index wins.
    SetEvent(stop.m_h);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
    // Arming again clears the old signal. The new due time is 10 seconds away, so the wait of 20
    // ms times out.
    due.QuadPart = -10000 * 10000LL;
    ASSERT_TRUE(SetWaitableTimer(timer.m_h, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer.m_h, 20), WAIT_TIMEOUT);
}

TEST(ModuleFileName, IsTheRunningExecutable) {
    char path[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(dwLength, 0u);
    EXPECT_NE(std::string(path, dwLength).find("test_net"), std::string::npos);
}

// OPEN_ALWAYS creates the file if it is missing, and sharing for writing lets a second handle open
// it beside the first. Failure gives INVALID_HANDLE_VALUE, not null.
HANDLE OpenForAppending(const std::string& sPath) {
    return CreateFileA(sPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A write that stores fewer bytes than asked for counts as failed.
bool Write(HANDLE hFile, const std::string& sText) {
    DWORD dwWritten = 0;
    return WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr) &&
           dwWritten == sText.size();
}

// Each write lands at the end of the file, also after another handle's.
TEST(File, AppendingHandlesWriteAtTheEndInTurn) {
    const CTempDirectory directory;
    const std::string sPath = directory.PathOf("shared.log");
    const CHandleOwner first(OpenForAppending(sPath));
    const CHandleOwner second(OpenForAppending(sPath));
    ASSERT_NE(first.m_h, INVALID_HANDLE_VALUE);
    ASSERT_NE(second.m_h, INVALID_HANDLE_VALUE);
    // The first handle wrote 4 bytes itself. If it went on from there, "three" would overwrite
    // "two," and the file would read "one,three".
    EXPECT_TRUE(Write(first.m_h, "one,"));
    EXPECT_TRUE(Write(second.m_h, "two,"));
    EXPECT_TRUE(Write(first.m_h, "three"));
    std::ifstream file(sPath, std::ios::binary);
    const std::string sText((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(sText, "one,two,three");
}

TEST(File, AFileInAMissingFolderFailsWithTheSystemsError) {
    const CTempDirectory directory;
    // Cleared first, so that the code checked below comes from the failed open. Which code it is
    // depends on the system and is left open.
    SetLastError(0);
    EXPECT_EQ(OpenForAppending(directory.PathOf("missing/file.log")), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
