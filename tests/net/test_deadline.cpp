// The deadline of a wait: none, passed at once, or counting down on the tick
// count until it has passed.
#include <gtest/gtest.h>

#include "net/Platform.h"
#include "net/sync/CDeadline.h"
#include "net/sync/CEvent.h"
#include "tests/CStopwatch.h"

namespace {

TEST(Deadline, NoneNeverPassesAndLeavesAWaitUnbounded) {
    for (const CDeadline& deadline : {CDeadline(), CDeadline(INFINITE)}) {
        EXPECT_EQ(deadline.Remaining(), INFINITE);
        EXPECT_FALSE(deadline.HasPassed());
    }
}

TEST(Deadline, ATimeOutOfZeroHasPassedAtOnce) {
    const CDeadline deadline(0);
    EXPECT_EQ(deadline.Remaining(), 0u);
    EXPECT_TRUE(deadline.HasPassed());
}

// Waits for what is left, as its users do, until it has passed: the time
// left never grows, and it passes no sooner than its time-out (less the
// tick count's granularity) and well before a generous bound.
TEST(Deadline, CountsDownToZeroOverItsTimeOut) {
    constexpr DWORD TIMEOUT = 300;
    const CStopwatch watch;
    const CDeadline deadline(TIMEOUT);
    CEvent never;
    DWORD dwLeft = deadline.Remaining();
    EXPECT_LE(dwLeft, TIMEOUT + 1);  // the tick under way counts as begun
    for (int nWaits = 0; nWaits < 100 && dwLeft > 0; ++nWaits) {
        EXPECT_EQ(WaitForSingleObject(never, dwLeft), WAIT_TIMEOUT);
        const DWORD dwBefore = dwLeft;
        dwLeft = deadline.Remaining();
        EXPECT_LE(dwLeft, dwBefore);
    }
    EXPECT_TRUE(deadline.HasPassed());
    EXPECT_GE(watch.ElapsedMs(), TIMEOUT - 50);
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

}  // namespace
