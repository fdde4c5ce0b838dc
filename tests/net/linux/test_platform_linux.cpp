// The platform layer where Linux shows through: control events are signals,
// and every waiting thread needs a descriptor of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/Platform.h"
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

}  // namespace
