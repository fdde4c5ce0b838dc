// The one-shot waitable timer: due times, re-arming, staying signalled.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/Platform.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Gives each test a new manual-reset timer that is not armed yet, with short forms for arming it
// and waiting on it.
class WaitableTimer : public testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running without a timer.
    void SetUp() override { ASSERT_TRUE(m_Timer.Create(true, nullptr, nullptr)); }

    bool Arm(unsigned nMilliseconds) {
        return m_Timer.SetRelativeDueTime(nMilliseconds, nullptr, nullptr, false);
    }
    DWORD Wait(DWORD dwMilliseconds) {
        return WaitForSingleObject(m_Timer.m_hTimer, dwMilliseconds);
    }

    CWaitableTimer m_Timer;
};

TEST_F(WaitableTimer, IsCreatedUnsignalled) {
    EXPECT_NE(m_Timer.m_hTimer, nullptr);
    EXPECT_EQ(Wait(50), WAIT_TIMEOUT);
}

TEST_F(WaitableTimer, BecomesSignalledWhenDue) {
    // Taken before arming, so the measured time cannot be shorter than the timer's own.
    const auto start = steady_clock::now();
    ASSERT_TRUE(Arm(300));
    EXPECT_EQ(Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(Wait(5000), WAIT_OBJECT_0);
    const auto elapsed = steady_clock::now() - start;
    // 5 ms less than the 300 asked for, which allows for clocks of different resolution. The upper
    // limit is wide, for busy machines.
    EXPECT_GE(elapsed, milliseconds(295));
    EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(WaitableTimer, ZeroIsSignalledAtOnce) {
    ASSERT_TRUE(Arm(0));
    EXPECT_EQ(Wait(0), WAIT_OBJECT_0);
}

TEST_F(WaitableTimer, StaysSignalledForEveryWaitUntilArmedAgain) {
    ASSERT_TRUE(Arm(0));
    CEvent other;
    // The event at index 0 is not signalled, so the timer is reported as index 1.
    const HANDLE handles[] = {other, m_Timer.m_hTimer};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Wait(0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    }
    // The signal belongs to the timer and not to a thread, so another thread's wait must find it
    // too.
    std::thread otherWaiter([&] { EXPECT_EQ(Wait(0), WAIT_OBJECT_0); });
    otherWaiter.join();
    // Arming again takes the signal away at once, long before the new due time.
    ASSERT_TRUE(Arm(5000));
    EXPECT_EQ(Wait(100), WAIT_TIMEOUT);
}

// The wait of 600 ms passes the first due time of 150 ms without a signal, so the later one has
// replaced it. Arming for 100 ms then has to replace the 60 seconds still running.
TEST_F(WaitableTimer, ArmingAgainReplacesTheDueTime) {
    ASSERT_TRUE(Arm(150));
    ASSERT_TRUE(Arm(60000));  // later
    EXPECT_EQ(Wait(600), WAIT_TIMEOUT);
    const auto start = steady_clock::now();
    ASSERT_TRUE(Arm(100));  // sooner
    EXPECT_EQ(Wait(5000), WAIT_OBJECT_0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
}

// In the timer's units of 100 ns this is 42949672950000, which needs 64 bits. A value cut short or
// with its sign turned could fall due far too early.
TEST_F(WaitableTimer, TheLargestTimeoutDoesNotOverflow) {
    ASSERT_TRUE(Arm(4294967295u));
    EXPECT_EQ(Wait(100), WAIT_TIMEOUT);
}

TEST(WaitableTimerLifetime, AutoResetTimerIsTakenByOneWait) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(false, nullptr, nullptr));
    ASSERT_TRUE(timer.SetRelativeDueTime(0, nullptr, nullptr, false));
    EXPECT_EQ(WaitForSingleObject(timer.m_hTimer, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer.m_hTimer, 50), WAIT_TIMEOUT);
}

// The first timer is due at once, but the second Create replaces it before the wait, so its signal
// must not be seen. Closing twice is allowed, and arming a closed timer returns false.
TEST(WaitableTimerLifetime, CreateAgainGivesAFreshTimerAndCloseReleasesIt) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    ASSERT_TRUE(timer.SetRelativeDueTime(0, nullptr, nullptr, false));
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    EXPECT_EQ(WaitForSingleObject(timer.m_hTimer, 50), WAIT_TIMEOUT);  // the new one is unarmed
    timer.Close();
    EXPECT_EQ(timer.m_hTimer, nullptr);
    timer.Close();
    EXPECT_FALSE(timer.SetRelativeDueTime(10, nullptr, nullptr, false));
}

}  // namespace
