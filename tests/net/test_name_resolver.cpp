// The resolver's contract on each system with the system's own
// configuration: what every machine resolves without a name server.
#include <gtest/gtest.h>

#include "test_resolver_support.h"

namespace {

struct CLocalCase {
    const char* pszName;
    const char* pszHost;
    const char* pszFirst;  // the first address's family and port
};

const CLocalCase LOCAL_CASES[] = {
    {"AName", "localhost", nullptr},
    {"AnIPv4Address", "127.0.0.1", "IPv4:80"},
    {"AnIPv6Address", "::1", "IPv6:80"},
};

class ResolverLocal : public ResolverTest, public testing::WithParamInterface<CLocalCase> {};

TEST_P(ResolverLocal, AnswersLaterWithTheAddressesAndThePort) {
    Open();
    const auto pLookup = Lookup(GetParam().pszHost);
    ASSERT_NE(pLookup, nullptr);
    EXPECT_TRUE(m_Answers.empty()) << "answered from inside the call";
    WaitForAnswers(1);
    ASSERT_EQ(m_Answers.size(), 1u);
    EXPECT_EQ(m_Answers[0].nResult, 0);
    ASSERT_FALSE(m_Answers[0].addresses.empty());
    if (GetParam().pszFirst != nullptr) {
        EXPECT_EQ(m_Answers[0].addresses[0], GetParam().pszFirst);
    }
    for (const std::string& sAddress : m_Answers[0].addresses) {
        EXPECT_NE(sAddress.find(":80"), std::string::npos) << sAddress;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ResolverLocal, testing::ValuesIn(LOCAL_CASES),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ResolverTest, ALookupDestroyedBeforeItsAnswerIsNeverAnswered) {
    Open();
    Lookup("localhost").reset();
    WaitForAnswers(1, QUIET_MS);
    EXPECT_TRUE(m_Answers.empty());
}

TEST_F(ResolverTest, ManyLookupsAtOnceAreEachAnsweredOnce) {
    Open();
    constexpr size_t MANY = 64;
    std::vector<std::unique_ptr<CNameResolver::CLookup>> lookups;
    for (size_t i = 0; i < MANY; ++i) {
        lookups.push_back(Lookup(i % 2 == 0 ? "localhost" : "127.0.0.1", std::to_string(1000 + i)));
    }
    WaitForAnswers(MANY);
    WaitForAnswers(MANY + 1, QUIET_MS);
    ASSERT_EQ(m_Answers.size(), MANY);
    for (const CRecordedAnswer& answer : m_Answers) {
        EXPECT_EQ(answer.nResult, 0);
    }
}

TEST_F(ResolverTest, AResolverNotOpenLooksNothingUp) {
    EXPECT_EQ(Lookup("localhost"), nullptr);
}

TEST_F(ResolverTest, AResolverDestroyedWithLookupsUnderWayAnswersNone) {
    auto pResolver = std::make_unique<CNameResolver>(m_Port);
    ASSERT_TRUE(pResolver->Open());
    bool bAnswered = false;
    auto pLookup =
        pResolver->Lookup("localhost", "80", [&](CNameResolver::CAnswer&) { bAnswered = true; });
    pLookup.reset();
    pResolver.reset();
    const CDeadline deadline(QUIET_MS);
    while (!deadline.HasPassed()) {
        ASSERT_TRUE(m_Port.Wait(deadline.Remaining()));
    }
    EXPECT_FALSE(bAnswered);
}

}  // namespace
