// The relay's rules on a clock of the test's own: each row is what the
// relay tells them and when, and how and when the relay must end. Between
// two events the test plays the driver's timer: it asks for the time left
// and checks the deadlines once it has passed, as both relays do.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "socks/session/CRelayRules.h"

namespace {

using EEnd = CRelayOutcome::EEnd;
using ESide = CRelayRules::ESide;
using EClose = CRelayRules::EClose;

constexpr ESide C = ESide::Client;
constexpr ESide R = ESide::Remote;
// A row's relay that never ends by itself.
constexpr ULONGLONG NEVER = ~ULONGLONG{0};
// How far the test plays the timer after the last event.
constexpr ULONGLONG HORIZON = 10000000;

// Closed and Reset are closes the row expects to end the relay.
enum class EAct { Moved, Held, Delivered, PassedOn, Closed, Reset, Failed, Stopped };

struct CEvent {
    ULONGLONG ullAt;
    EAct eAct;
    ESide eSide = C;
};

struct CLimits {
    bool bHalfClose = false;
    DWORD dwWrite = 3000;
    DWORD dwIdle = 0;
    DWORD dwHalfClose = 0;
};

struct CRulesCase {
    const char* pszName;
    CLimits limits;
    std::vector<CEvent> events;
    EEnd eEnd;
    ULONGLONG ullEndsAt;  // NEVER: still running at the horizon
};

void PrintTo(const CRulesCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

CSocksServerSettings SettingsOf(const CLimits& limits) {
    CSocksServerSettings settings;
    settings.m_HalfClose = limits.bHalfClose;
    settings.m_WriteTimeout = limits.dwWrite;
    settings.m_IdleTimeout = limits.dwIdle;
    settings.m_HalfCloseTimeout = limits.dwHalfClose;
    return settings;
}

// Plays the timer up to ullUntil: the relay wakes when the time left runs
// out and checks its deadlines then.
void RunTimer(CRelayRules& rules, ULONGLONG& ullNow, ULONGLONG ullUntil) {
    while (!rules.HasEnded()) {
        const DWORD dwLeft = rules.TimeLeft(ullNow);
        if (dwLeft == INFINITE || ullNow + dwLeft > ullUntil) {
            ullNow = ullUntil;
            return;
        }
        ullNow += dwLeft;
        rules.EndOnDeadline(ullNow);
    }
}

void Apply(CRelayRules& rules, const CEvent& event) {
    switch (event.eAct) {
        case EAct::Moved:
            rules.OnMoved(event.ullAt);
            break;
        case EAct::Held:
            rules.OnMoved(event.ullAt);
            rules.OnHeld(event.eSide, event.ullAt);
            break;
        case EAct::Delivered:
            rules.OnMoved(event.ullAt);
            rules.OnDelivered(event.eSide);
            break;
        case EAct::PassedOn:
            EXPECT_EQ(rules.OnSourceClosed(event.eSide, false, event.ullAt), EClose::PassOn);
            break;
        case EAct::Closed:
        case EAct::Reset:
            EXPECT_EQ(rules.OnSourceClosed(event.eSide, event.eAct == EAct::Reset, event.ullAt),
                      EClose::End);
            break;
        case EAct::Failed:
            rules.OnFailed(event.ullAt);
            break;
        case EAct::Stopped:
            rules.OnStopped(event.ullAt);
            break;
    }
}

class RelayRulesTest : public ::testing::TestWithParam<CRulesCase> {};

TEST_P(RelayRulesTest, EndsAsTheRowSays) {
    const CRulesCase& c = GetParam();
    ULONGLONG ullNow = 0;
    CRelayRules rules(SettingsOf(c.limits), ullNow);
    for (const CEvent& event : c.events) {
        RunTimer(rules, ullNow, event.ullAt);
        Apply(rules, event);
    }
    RunTimer(rules, ullNow, HORIZON);
    if (c.ullEndsAt == NEVER) {
        EXPECT_FALSE(rules.HasEnded()) << "ended after " << rules.DurationMs() << " ms";
        EXPECT_EQ(rules.TimeLeft(ullNow), INFINITE);
        return;
    }
    ASSERT_TRUE(rules.HasEnded());
    EXPECT_EQ(static_cast<int>(rules.End()), static_cast<int>(c.eEnd));
    EXPECT_EQ(rules.DurationMs(), c.ullEndsAt);
}

constexpr CLimits PLAIN{};
constexpr CLimits HALF_CLOSE{.bHalfClose = true};
constexpr CLimits HALF_CLOSE_100{.bHalfClose = true, .dwHalfClose = 100};
constexpr CLimits IDLE_1000{.dwIdle = 1000};
constexpr CLimits HALF_CLOSE_IDLE{.bHalfClose = true, .dwIdle = 1000};

INSTANTIATE_TEST_SUITE_P(
    Rows, RelayRulesTest,
    ::testing::Values(
        // What a close means.
        CRulesCase{"WithoutHalfCloseTheClientsCloseEndsIt",
                   PLAIN,
                   {{5, EAct::Moved}, {9, EAct::Closed, C}},
                   EEnd::ClientClosed,
                   9},
        CRulesCase{"WithoutHalfCloseTheRemotesCloseEndsIt",
                   PLAIN,
                   {{9, EAct::Closed, R}},
                   EEnd::RemoteClosed,
                   9},
        CRulesCase{"WithHalfCloseTheSecondCloseEndsIt",
                   HALF_CLOSE,
                   {{5, EAct::PassedOn, C}, {50, EAct::Moved, R}, {80, EAct::Closed, R}},
                   EEnd::RemoteClosed,
                   80},
        CRulesCase{"WithHalfCloseTheRemoteMayCloseFirst",
                   HALF_CLOSE,
                   {{5, EAct::PassedOn, R}, {80, EAct::Closed, C}},
                   EEnd::ClientClosed,
                   80},
        CRulesCase{"AHalfClosedRelayWithoutTimeOutsNeverEnds",
                   HALF_CLOSE,
                   {{5, EAct::PassedOn, C}},
                   EEnd::Error,
                   NEVER},
        // The half-close time-out.
        CRulesCase{"TheOtherSideMustCloseWithinTheHalfCloseTimeOut",
                   HALF_CLOSE_100,
                   {{10, EAct::PassedOn, C}, {50, EAct::Moved, R}, {100, EAct::Moved, R}},
                   EEnd::HalfCloseTimeout,
                   111},
        CRulesCase{"ACloseWithinTheHalfCloseTimeOutEndsItAsAClose",
                   HALF_CLOSE_100,
                   {{10, EAct::PassedOn, R}, {110, EAct::Closed, C}},
                   EEnd::ClientClosed,
                   110},
        CRulesCase{"TheHalfCloseTimeOutWaitsForAHalfClose",
                   HALF_CLOSE_100,
                   {{10, EAct::Moved}, {5000, EAct::PassedOn, C}, {5050, EAct::Closed, R}},
                   EEnd::RemoteClosed,
                   5050},
        CRulesCase{"WithoutHalfCloseTimeOutTheIdleTimeOutEndsAHalfClosedRelay",
                   HALF_CLOSE_IDLE,
                   {{10, EAct::PassedOn, C}, {400, EAct::Moved, R}},
                   EEnd::IdleTimeout,
                   1401},
        CRulesCase{"TheIdleTimeOutMayComeFirst",
                   {.bHalfClose = true, .dwIdle = 100, .dwHalfClose = 1000},
                   {{10, EAct::PassedOn, C}},
                   EEnd::IdleTimeout,
                   101},
        // The idle time-out.
        CRulesCase{"TrafficEitherWayKeepsTheRelay",
                   IDLE_1000,
                   {{500, EAct::Moved, C}, {1400, EAct::Moved, R}},
                   EEnd::IdleTimeout,
                   2401},
        CRulesCase{"SilenceEndsItAfterTheIdleTimeOut", IDLE_1000, {}, EEnd::IdleTimeout, 1001},
        CRulesCase{
            "WithoutIdleTimeOutSilenceKeepsIt", PLAIN, {{5, EAct::Moved}}, EEnd::Error, NEVER},
        // A piece the far side does not take.
        CRulesCase{"AStalledPieceEndsItAfterTheWriteTimeOut",
                   PLAIN,
                   {{10, EAct::Held, C}},
                   EEnd::WriteTimeout,
                   3011},
        CRulesCase{"ProgressRestartsTheWriteTimeOut",
                   PLAIN,
                   {{10, EAct::Held, R}, {2000, EAct::Held, R}},
                   EEnd::WriteTimeout,
                   5001},
        CRulesCase{"TrafficTheOtherWayDoesNotKeepAStalledPiece",
                   PLAIN,
                   {{0, EAct::Held, C}, {900, EAct::Moved, R}, {1800, EAct::Moved, R}},
                   EEnd::WriteTimeout,
                   3001},
        CRulesCase{"ADeliveredPieceStopsTheWriteTimeOut",
                   PLAIN,
                   {{0, EAct::Held, C}, {2999, EAct::Delivered, C}},
                   EEnd::Error,
                   NEVER},
        CRulesCase{"EachSidesPieceHasItsOwnTimeOut",
                   PLAIN,
                   {{0, EAct::Held, C}, {100, EAct::Held, R}, {200, EAct::Delivered, C}},
                   EEnd::WriteTimeout,
                   3101},
        CRulesCase{"AWriteTimeOutOfZeroEndsAtTheFirstStall",
                   {.dwWrite = 0},
                   {{7, EAct::Held, C}},
                   EEnd::WriteTimeout,
                   7},
        // Failures and stops, and the first end stays.
        CRulesCase{"AResetThatEndsItIsAFailure", PLAIN, {{5, EAct::Reset, R}}, EEnd::Error, 5},
        CRulesCase{"AFailureEndsIt",
                   IDLE_1000,
                   {{20, EAct::Failed}, {30, EAct::Closed, C}},
                   EEnd::Error,
                   20},
        CRulesCase{"AStopEndsIt",
                   HALF_CLOSE_100,
                   {{10, EAct::PassedOn, C}, {60, EAct::Stopped}},
                   EEnd::Stop,
                   60}),
    [](const testing::TestParamInfo<CRulesCase>& info) { return info.param.pszName; });

}  // namespace
