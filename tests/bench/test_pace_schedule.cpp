// The paced rate's schedule: every start of the run falls on the pace's
// grid exactly once, within the run, dealt evenly over the clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/CPaceSchedule.h"

namespace {

// Puts CPaceSchedule through a table of rates, client counts and run lengths, each with the number
// of starts it must give. One test gathers the offsets of all clients, sorts them and compares
// start n with n divided by the rate. The other compares how many starts each client gets.
struct SCase {
    const char* m_pszName;
    double m_dPerSecond;
    unsigned m_nClients;
    double m_dSeconds;
    uint64_t m_nTotal;
};

// The first start is at zero. At 7 a second for 0.3 s the starts are 0, 0.143 and 0.286 s; the
// next, 0.429, is too late, so the total is 3.
const SCase CASES[] = {
    {"FullRun", 1000, 8, 5, 5000},
    {"MoreClientsThanAFewStarts", 1000, 64, 0.01, 10},
    {"StartsNotSharedEvenly", 3, 2, 1, 3},
    {"EndFallsBetweenStarts", 7, 3, 0.3, 3},
    // 10 * 0.3 is a hair above 3 in binary: the start at 0.3 s is past the end.
    {"EndFallsOnAStart", 10, 4, 0.3, 3},
    {"OneClient", 50, 1, 2, 100},
    {"NoClients", 1000, 0, 5, 0},
    {"NoTime", 1000, 8, 0, 0},
};

class PaceSchedule : public testing::TestWithParam<SCase> {};

TEST_P(PaceSchedule, EveryStartOnThePaceOnceWithinTheRun) {
    const SCase& c = GetParam();
    const CPaceSchedule schedule(c.m_dPerSecond, c.m_nClients, c.m_dSeconds);
    ASSERT_EQ(schedule.GetTotal(), c.m_nTotal);
    std::vector<std::chrono::nanoseconds> starts;
    for (unsigned i = 0; i < c.m_nClients; ++i) {
        for (uint64_t k = 0; k < schedule.GetCount(i); ++k) {
            starts.push_back(schedule.GetOffset(i, k));
        }
    }
    ASSERT_EQ(starts.size(), c.m_nTotal);
    std::sort(starts.begin(), starts.end());
    const auto end = std::chrono::duration<double>(c.m_dSeconds);
    for (size_t n = 0; n < starts.size(); ++n) {
        const double dDue = static_cast<double>(n) / c.m_dPerSecond;
        // Allows one nanosecond, as offsets are whole nanoseconds.
        EXPECT_NEAR(std::chrono::duration<double>(starts[n]).count(), dDue, 1e-9) << n;
        EXPECT_LT(starts[n], end) << n;
    }
}

TEST_P(PaceSchedule, ClientsShareTheStartsWithinOne) {
    const SCase& c = GetParam();
    const CPaceSchedule schedule(c.m_dPerSecond, c.m_nClients, c.m_dSeconds);
    for (unsigned i = 0; i < c.m_nClients; ++i) {
        // Client 0 holds the largest share: 3 starts over 2 clients give 2 and 1.
        EXPECT_LE(schedule.GetCount(0) - schedule.GetCount(i), 1u) << i;
    }
    // An index past the last client has no starts.
    EXPECT_EQ(schedule.GetCount(c.m_nClients), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PaceSchedule, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<SCase>& info) {
                             return std::string(info.param.m_pszName);
                         });

}  // namespace
