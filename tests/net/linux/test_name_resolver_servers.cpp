// The resolver asking a name server of the test's own: names it knows,
// names it does not, and names it never answers.
#include <gtest/gtest.h>

#include "CTestNameServer.h"
#include "test_resolver_support.h"

namespace {

using CName = CTestNameServer::CName;

// Runs the resolver against a local name server with two known names. The server is a member, so
// it is already bound and serving when SetUp passes its address to Open, after the base fixture's
// own SetUp. Each test starts lookups, waits for a number of answers and then reads m_Answers.
class ResolverServer : public ResolverTest {
  protected:
    void SetUp() override {
        ResolverTest::SetUp();
        Open(m_Server.Address());
    }

    CTestNameServer m_Server{{
        {"both.test", CName{{"127.0.0.2"}, {"::1"}, 120}},
        {"four.test", CName{{"127.0.0.3", "127.0.0.4"}, {}, 7}},
    }};
};

// dwTtl is compared only when nResult is 0, so the row for a missing name just leaves it 0.
struct CServerCase {
    const char* pszName;
    const char* pszHost;
    int nResult;
    size_t nAddresses;
    DWORD dwTtl;
};

// Two addresses come about in two ways: "both.test" has one of each family, "four.test" has two
// IPv4 and an empty IPv6 list.
const CServerCase SERVER_CASES[] = {
    {"BothFamilies", "both.test", 0, 2, 120},
    {"TwoIPv4WithTheirTtl", "four.test", 0, 2, 7},
    {"ANameThatDoesNotExist", "missing.test", WSAHOST_NOT_FOUND, 0, 0},
};

class ResolverServerCase : public ResolverServer,
                           public testing::WithParamInterface<CServerCase> {};

TEST_P(ResolverServerCase, AnswersAsTheServerSays) {
    const auto pLookup = Lookup(GetParam().pszHost);
    WaitForAnswers(1);
    ASSERT_EQ(m_Answers.size(), 1u);
    EXPECT_EQ(m_Answers[0].nResult, GetParam().nResult);
    EXPECT_EQ(m_Answers[0].addresses.size(), GetParam().nAddresses);
    if (GetParam().nResult == 0) {
        EXPECT_EQ(m_Answers[0].dwTtl, GetParam().dwTtl);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ResolverServerCase, testing::ValuesIn(SERVER_CASES),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The deadline is the caller's: it destroys the lookup, and the names that
// do answer are not held up by the one that never does.
TEST_F(ResolverServer, ANameNeverAnsweredHoldsUpNoOther) {
    // Started first, so a resolver that took names strictly in turn would never reach the second.
    auto pSilent = Lookup(std::string("slow.") + CTestNameServer::SILENT_DOMAIN);
    const auto pKnown = Lookup("four.test");
    WaitForAnswers(1);
    ASSERT_EQ(m_Answers.size(), 1u);
    EXPECT_EQ(m_Answers[0].nResult, 0);
    pSilent.reset();
    // Waits for a second answer that must not come once the lookup is destroyed.
    WaitForAnswers(2, QUIET_MS);
    EXPECT_EQ(m_Answers.size(), 1u);
    // At least one, not exactly one, as each family asked for and each retry counts. It also shows
    // the silence was the server's.
    EXPECT_GE(m_Server.Queries(std::string("slow.") + CTestNameServer::SILENT_DOMAIN), 1);
}

TEST_F(ResolverServer, ManyLookupsAtOnceAreAnsweredTogether) {
    constexpr size_t MANY = 100;
    std::vector<std::unique_ptr<CNameResolver::CLookup>> lookups;
    for (size_t i = 0; i < MANY; ++i) {
        // Even indexes ask for the known name and odd ones for the missing one, so 50 of the 100
        // must succeed.
        lookups.push_back(Lookup(i % 2 == 0 ? "both.test" : "missing.test"));
    }
    WaitForAnswers(MANY);
    ASSERT_EQ(m_Answers.size(), MANY);
    size_t nFound = 0;
    for (const CRecordedAnswer& answer : m_Answers) {
        nFound += answer.nResult == 0 ? 1 : 0;
    }
    EXPECT_EQ(nFound, MANY / 2);
}

}  // namespace
