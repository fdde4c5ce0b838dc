#include "net/sync/CRateLimit.h"

#include <gtest/gtest.h>

namespace {

constexpr DWORD INTERVAL_MS = 1000;

// A tick and whether the limit lets it through; each one let through happens.
struct CTry {
    ULONGLONG ullTick;
    bool bDue;
};

void ExpectTries(ULONGLONG ullStart, std::initializer_list<CTry> tries) {
    CRateLimit limit(INTERVAL_MS);
    for (const CTry& attempt : tries) {
        const ULONGLONG ullTick = ullStart + attempt.ullTick;
        SCOPED_TRACE(attempt.ullTick);
        EXPECT_EQ(limit.IsDue(ullTick), attempt.bDue);
        if (attempt.bDue) {
            limit.Happened(ullTick);
        }
    }
}

TEST(RateLimit, AtMostOnceAnIntervalFromTheLastTimeItHappened) {
    // From a tick count near its start and from one far on.
    for (const ULONGLONG ullStart : {ULONGLONG{0}, ULONGLONG{5}, ULONGLONG{1} << 40}) {
        SCOPED_TRACE(ullStart);
        ExpectTries(ullStart, {{0, true},
                               {1, false},
                               {999, false},
                               {1000, true},
                               {1500, false},
                               {2001, true},
                               {2002, false},
                               {9000, true}});
    }
}

TEST(RateLimit, LookingDoesNotCount) {
    CRateLimit limit(INTERVAL_MS);
    EXPECT_TRUE(limit.IsDue(100));
    EXPECT_TRUE(limit.IsDue(200));
    limit.Happened(200);
    EXPECT_FALSE(limit.IsDue(1100));
    EXPECT_TRUE(limit.IsDue(1200));
}

}  // namespace
