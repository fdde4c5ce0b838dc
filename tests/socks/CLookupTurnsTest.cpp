// The turns of the lookups by client address: a full address's lookups wait
// in order, another address's never do, and a place freed or given up goes
// to the next in line exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socks/lookup/CLookupTurns.h"

namespace {

constexpr size_t MOST = CLookupTurns::MOST_PER_CLIENT;

class LookupTurnsTest : public testing::Test {
  protected:
    // A waiter that notes its grant under its name.
    CLookupTurns::CWaiter& Waiter(const std::string& sName) {
        m_Waiters.push_back(std::make_unique<CLookupTurns::CWaiter>());
        m_Waiters.back()->m_Grant = [this, sName] { m_Granted.push_back(sName); };
        return *m_Waiters.back();
    }
    void Fill(const std::string& sClient) {
        for (size_t i = 0; i < MOST; ++i) {
            ASSERT_TRUE(m_Turns.Take(sClient, Waiter("full")));
        }
    }

    CLookupTurns m_Turns;
    std::vector<std::unique_ptr<CLookupTurns::CWaiter>> m_Waiters;
    std::vector<std::string> m_Granted;
};

TEST_F(LookupTurnsTest, AFullAddressWaitsAndAnotherDoesNot) {
    Fill("10.0.0.1");
    EXPECT_FALSE(m_Turns.Take("10.0.0.1", Waiter("waits")));
    EXPECT_TRUE(m_Turns.Take("10.0.0.2", Waiter("other")));
    EXPECT_TRUE(m_Granted.empty());
}

TEST_F(LookupTurnsTest, EachFreedPlaceGoesToTheNextInLineAndNoLaterTakeJumpsIt) {
    Fill("10.0.0.1");
    ASSERT_FALSE(m_Turns.Take("10.0.0.1", Waiter("first")));
    ASSERT_FALSE(m_Turns.Take("10.0.0.1", Waiter("second")));
    m_Turns.Give("10.0.0.1");
    EXPECT_EQ(m_Granted, std::vector<std::string>{"first"});
    EXPECT_FALSE(m_Turns.Take("10.0.0.1", Waiter("third")));
    m_Turns.Give("10.0.0.1");
    m_Turns.Give("10.0.0.1");
    EXPECT_EQ(m_Granted, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(LookupTurnsTest, AWaiterThatGivesUpIsPassedOverAndOneGrantedMustGiveOn) {
    Fill("10.0.0.1");
    CLookupTurns::CWaiter& early = Waiter("early");
    CLookupTurns::CWaiter& late = Waiter("late");
    ASSERT_FALSE(m_Turns.Take("10.0.0.1", early));
    ASSERT_FALSE(m_Turns.Take("10.0.0.1", late));
    EXPECT_TRUE(m_Turns.Withdraw("10.0.0.1", early));
    m_Turns.Give("10.0.0.1");
    EXPECT_EQ(m_Granted, std::vector<std::string>{"late"});
    // Granted already: the place is its own.
    EXPECT_FALSE(m_Turns.Withdraw("10.0.0.1", late));
}

TEST_F(LookupTurnsTest, AnAddressWhoseLookupsAllEndedStartsAfresh) {
    Fill("10.0.0.1");
    for (size_t i = 0; i < MOST; ++i) {
        m_Turns.Give("10.0.0.1");
    }
    Fill("10.0.0.1");
    EXPECT_TRUE(m_Granted.empty());
}

}  // namespace
