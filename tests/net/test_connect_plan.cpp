// The walk over a destination's addresses that both connect drivers follow:
// each row gives the addresses, the order, what each attempt came to, and
// what the plan must have tried and report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/socket/CAddressList.h"
#include "net/socket/CConnectPlan.h"

namespace {

using EOrder = CConnectPlan::EOrder;

// What an attempt comes to; DEADLINE is the negotiation's deadline passing
// while it is under way.
constexpr int DEADLINE = -1;

// The test calls Next once per outcome and then expects null, so a row must list outcomes until
// the addresses run out or the walk is stopped. The length of pszTried therefore equals the number
// of outcomes.
struct CPlanCase {
    const char* pszName;
    const char* pszAddresses;  // "6" IPv6, "4" IPv4, numbered in the order given
    EOrder eOrder;
    std::vector<int> outcomes;  // one per attempt, in the order they end
    const char* pszTried;       // the addresses tried, by their place in pszAddresses
    int nError;                 // what the reply reports
    bool bEarly;                // a second attempt starts beside the first
};

// In the "66644" row the families take turns, each in its own order: the first 6 is at place 0,
// the first 4 at 3, then 1, 4 and 2, which gives "03142".
const CPlanCase PLAN_CASES[] = {
    {"NothingToTry", "", EOrder::AsGiven, {}, "", WSAEHOSTUNREACH, false},
    {"TheLastFailureIsReported",
     "444",
     EOrder::AsGiven,
     {WSAECONNREFUSED, WSAETIMEDOUT, WSAENETUNREACH},
     "012",
     WSAENETUNREACH,
     false},
    {"AStopTriesNoFurtherAddress", "444", EOrder::AsGiven, {WSAEINTR}, "0", WSAEINTR, false},
    {"TheDeadlineTriesNoFurtherAddressAndIsATimeOut",
     "444",
     EOrder::AsGiven,
     {WSAECONNREFUSED, DEADLINE},
     "01",
     WSAETIMEDOUT,
     false},
    {"TheGivenOrderKeepsTheFamiliesAsTheyCame",
     "6644",
     EOrder::AsGiven,
     {WSAECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
     "0123",
     WSAECONNREFUSED,
     false},
    {"InterleavedAlternatesFromTheFirstFamily",
     "66644",
     EOrder::Interleaved,
     {WSAETIMEDOUT, WSAETIMEDOUT, WSAETIMEDOUT, WSAETIMEDOUT, WSAETIMEDOUT},
     "03142",
     WSAETIMEDOUT,
     true},
    {"InterleavedFromIPv4First",
     "4466",
     EOrder::Interleaved,
     {WSAECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
     "0213",
     WSAECONNREFUSED,
     true},
    {"OneFamilyInterleavedIsOneAtATime",
     "444",
     EOrder::Interleaved,
     {WSAECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
     "012",
     WSAECONNREFUSED,
     false},
};

// The place in the list travels in the port, as 1000 + nIndex, and the address itself stays zero.
// Nothing connects to it, so only the family and the port matter.
void AddAddress(CAddressList& list, char cFamily, int nIndex) {
    sockaddr_storage address{};
    int nLength;
    if (cFamily == '6') {
        auto* pIPv6 = reinterpret_cast<sockaddr_in6*>(&address);
        pIPv6->sin6_family = AF_INET6;
        pIPv6->sin6_port = htons(static_cast<uint16_t>(1000 + nIndex));
        nLength = sizeof(sockaddr_in6);
    } else {
        auto* pIPv4 = reinterpret_cast<sockaddr_in*>(&address);
        pIPv4->sin_family = AF_INET;
        pIPv4->sin_port = htons(static_cast<uint16_t>(1000 + nIndex));
        nLength = sizeof(sockaddr_in);
    }
    list.Add(reinterpret_cast<const sockaddr*>(&address), nLength);
}

// Reading an IPv6 entry through sockaddr_in works for the port alone, because sin_port and
// sin6_port lie at the same offset. Port 1003 gives index 3.
int IndexOf(const addrinfo& entry) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_port) - 1000;
}

class ConnectPlan : public testing::TestWithParam<CPlanCase> {};

TEST_P(ConnectPlan, TriesTheAddressesAndReportsAsTheRowSays) {
    const CPlanCase& row = GetParam();
    CAddressList destinations;
    for (size_t i = 0; row.pszAddresses[i] != '\0'; ++i) {
        AddAddress(destinations, row.pszAddresses[i], static_cast<int>(i));
    }
    // INFINITE leaves attempts without a limit of their own, so the row decides the walk by its
    // outcomes alone.
    CConnectPlan plan(destinations, row.eOrder, INFINITE);
    // Asked before the first Next. The table expects true only where the order is interleaved and
    // both families are present.
    EXPECT_EQ(plan.StartsNextEarly(), row.bEarly);
    std::string sTried;
    for (int nOutcome : row.outcomes) {
        const addrinfo* pNext = plan.Next();
        // A plan that ends too soon stops the test here, before the null entry is dereferenced,
        // and the message shows how far it came.
        ASSERT_NE(pNext, nullptr) << "tried " << sTried;
        sTried += std::to_string(IndexOf(*pNext));
        // DEADLINE is this table's own marker and not a socket error, so it must not reach Failed.
        // The plan has to come up with WSAETIMEDOUT itself.
        if (nOutcome == DEADLINE) {
            plan.DeadlinePassed();
        } else {
            plan.Failed(nOutcome);
        }
    }
    // Null is expected both when the list is used up and when WSAEINTR or the deadline stopped the
    // walk with addresses still left.
    EXPECT_EQ(plan.Next(), nullptr);
    EXPECT_EQ(sTried, row.pszTried);
    // With no addresses the loop above never runs, so WSAEHOSTUNREACH is what the plan reports
    // without any failure having been passed to it.
    EXPECT_EQ(plan.Error(), row.nError);
}

INSTANTIATE_TEST_SUITE_P(Walks, ConnectPlan, testing::ValuesIn(PLAN_CASES),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The expected wait is the smaller of the two limits. INFINITE is the largest DWORD, so a missing
// limit loses to a real one: INFINITE and 1000 give 1000.
struct CLimitCase {
    const char* pszName;
    DWORD dwConnectLimit;
    DWORD dwLeft;
    DWORD dwAttempt;
};

const CLimitCase LIMIT_CASES[] = {
    {"TheConnectTimeoutWhenTheDeadlineIsLater", 1000, 5000, 1000},
    {"TheTimeLeftWhenTheDeadlineComesFirst", 5000, 1000, 1000},
    {"TheTimeLeftWithoutAConnectTimeout", INFINITE, 1000, 1000},
    {"NoLimitWithNeither", INFINITE, INFINITE, INFINITE},
};

class ConnectPlanLimit : public testing::TestWithParam<CLimitCase> {};

TEST_P(ConnectPlanLimit, AnAttemptWaitsForTheFirstOfItsLimitAndTheDeadline) {
    // AttemptLimit is asked without a call of Next, so an empty list is enough.
    const CAddressList none;
    const CConnectPlan plan(none, EOrder::AsGiven, GetParam().dwConnectLimit);
    EXPECT_EQ(plan.AttemptLimit(GetParam().dwLeft), GetParam().dwAttempt);
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectPlanLimit, testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
