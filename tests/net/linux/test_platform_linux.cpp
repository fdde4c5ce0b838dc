// The platform layer where Linux shows through: control events are signals,
// every waiting thread needs a descriptor of its own, and the process may hold
// only so many.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/Platform.h"
#include "net/io/CSystemError.h"
#include "tests/net/linux/test_descriptors.h"

namespace {

std::atomic<int> g_nHandled{0};
std::atomic<std::thread::id> g_HandlerThread;

// Signalled at the end of each handler run. Never closed: a handler thread
// may still be inside SetEvent when the test moves on.
HANDLE HandledEvent() {
    static const HANDLE hHandled = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return hHandled;
}

BOOL CountingHandler(DWORD) {
    g_HandlerThread = std::this_thread::get_id();
    g_nHandled.fetch_add(1);
    SetEvent(HandledEvent());
    return TRUE;
}

TEST(ConsoleControl, EachSignalRunsTheHandlerOnAThreadOfItsOwn) {
    ASSERT_NE(HandledEvent(), nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(&CountingHandler, TRUE));
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP}) {
        const int nBefore = g_nHandled;
        kill(getpid(), nSignal);
        EXPECT_EQ(WaitForSingleObject(HandledEvent(), 5000), WAIT_OBJECT_0);
        EXPECT_EQ(g_nHandled, nBefore + 1);
        EXPECT_NE(g_HandlerThread.load(), std::this_thread::get_id());
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(&CountingHandler, FALSE));
}

TEST(Wait, ThreadWhoseWaitFoundNoDescriptorFreeWaitsOnceOneIs) {
#ifdef VARNEL_SANITIZE_ADDRESS
    GTEST_SKIP() << "the undefined behaviour sanitizer needs descriptors of its own to check "
                    "an object's type";
#endif
    const HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    DWORD dwStarved = 0;
    DWORD dwLater = 0;
    // A new thread, so that its first wait is the one without a descriptor.
    std::thread waiter([&] {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
        setrlimit(RLIMIT_NOFILE, &lowered);
        // Only a wait that may block needs the descriptor; one that must not
        // wait is answered by a look at the object.
        dwStarved = WaitForSingleObject(hEvent, 10);
        setrlimit(RLIMIT_NOFILE, &saved);
        dwLater = WaitForSingleObject(hEvent, 10);
    });
    waiter.join();
    EXPECT_EQ(dwStarved, WAIT_FAILED);
    EXPECT_EQ(dwLater, WAIT_TIMEOUT);
    CloseHandle(hEvent);
}

// Sets the soft descriptor limit for the scope, and puts back the one before.
class CLoweredLimit {
  public:
    explicit CLoweredLimit(rlim_t nLimit) {
        getrlimit(RLIMIT_NOFILE, &m_Saved);
        rlimit lowered = m_Saved;
        lowered.rlim_cur = nLimit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~CLoweredLimit() { setrlimit(RLIMIT_NOFILE, &m_Saved); }
    CLoweredLimit(const CLoweredLimit&) = delete;
    CLoweredLimit& operator=(const CLoweredLimit&) = delete;

  private:
    rlimit m_Saved{};
};

TEST(HandleLimit, IsTheSoftDescriptorLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(GetProcessHandleLimit(), static_cast<DWORD>(limit.rlim_cur));
    const CLoweredLimit lowered(limit.rlim_cur - 1);
    EXPECT_EQ(GetProcessHandleLimit(), static_cast<DWORD>(limit.rlim_cur - 1));
}

// Run on a thread of its own, whose mask the test may narrow.
DWORD CpuCountWithin(int nCpus) {
    DWORD dwCount = 0;
    std::thread([&] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (int nCpu = 0, nTaken = 0; nCpu < CPU_SETSIZE && nTaken < nCpus; ++nCpu) {
            if (CPU_ISSET(nCpu, &all)) {
                CPU_SET(nCpu, &narrowed);
                ++nTaken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        dwCount = GetProcessCpuCount();
    }).join();
    return dwCount;
}

TEST(CpuCount, IsTheAffinityMasksUpTo64) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int nAll = CPU_COUNT(&all);
    EXPECT_EQ(GetProcessCpuCount(), static_cast<DWORD>(std::min(nAll, 64)));
    EXPECT_EQ(CpuCountWithin(1), 1u);
    if (nAll >= 2) {
        EXPECT_EQ(CpuCountWithin(2), 2u);
    }
}

TEST(SystemError, SaysWhatErrnoAndTheLayersOwnCodesMean) {
    EXPECT_EQ(CSystemError::Describe(EMFILE), "Too many open files");
    EXPECT_EQ(CSystemError::Describe(ERROR_NOT_ENOUGH_MEMORY), "Cannot allocate memory");
    EXPECT_TRUE(CSystemError::IsOutOfDescriptors(EMFILE));
    EXPECT_TRUE(CSystemError::IsOutOfDescriptors(ENFILE));
    EXPECT_FALSE(CSystemError::IsOutOfDescriptors(EAGAIN));
}

unsigned WaitBriefly(void* pParam) {
    return WaitForSingleObject(static_cast<HANDLE>(pParam), 10);
}

// A thread that could not wait is never made; one that was made can wait
// whatever the descriptors left.
TEST(Threads, AreMadeWithTheDescriptorTheirWaitsNeed) {
#ifdef VARNEL_SANITIZE_ADDRESS
    GTEST_SKIP() << "the undefined behaviour sanitizer needs descriptors of its own to check "
                    "an object's type";
#endif
    const HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    // This thread's own waits need their descriptor before the limit falls.
    ASSERT_EQ(WaitForSingleObject(hEvent, 1), WAIT_TIMEOUT);
    uintptr_t hStarved = 1;
    DWORD dwStarvedError = 0;
    {
        const CLoweredLimit lowered(static_cast<rlim_t>(LowestFreeDescriptor()));
        hStarved = _beginthreadex(nullptr, 0, &WaitBriefly, hEvent, 0, nullptr);
        dwStarvedError = GetLastError();
    }
    EXPECT_EQ(hStarved, 0u);
    EXPECT_EQ(dwStarvedError, static_cast<DWORD>(EMFILE));

    const auto hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &WaitBriefly, hEvent, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(hThread, nullptr);
    DWORD dwExitCode = 0;
    {
        const CLoweredLimit lowered(static_cast<rlim_t>(LowestFreeDescriptor()));
        ResumeThread(hThread);
        EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(hThread, &dwExitCode));
    }
    EXPECT_EQ(dwExitCode, WAIT_TIMEOUT);
    CloseHandle(hThread);
    CloseHandle(hEvent);
}

}  // namespace
