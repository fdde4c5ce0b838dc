// The listener's checks of each accepted client: AllowClients and
// MaxClientsPerAddress refuse a client before it is queued, close it without
// a byte and report it, and a place is free again once a connection is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/CCapacityNotices.h"
#include "tests/server/ServerTestSupport.h"

namespace {

const std::string NOT_ALLOWED =
    "CSocksServer::AcceptConnection, Refusing client:127.0.0.1, not in AllowClients";
const std::string LIMIT_REACHED =
    "CSocksServer::AcceptConnection, Refusing client:127.0.0.1, MaxClientsPerAddress reached";

// Run on either queue, as m_UseIOCPQueue chooses; the workers hold what they take.
class ClientAccessTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { CServedLog::Instance().Reset(true); }
    void SetAllowedClients(const char* pszText) {
        std::string sBad;
        ASSERT_TRUE(m_Settings.m_AllowClients.Parse(pszText, false, sBad));
    }

    CSocksServerSettings m_Settings = LoopbackSettings(1, GetParam());
};

// The one worker is busy and a connection waits in the queue: a refused
// client is still closed at once, and takes neither.
TEST_P(ClientAccessTest, AClientOutsideAllowClientsTakesNoWorkerAndNoPlaceInTheQueue) {
    SetAllowedClients("127.0.0.2, 127.0.0.3");
    CRecordingServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    const CTestFd served = ConnectFrom("127.0.0.2", m_Settings.m_Port);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(1));
    const CTestFd waiting = ConnectFrom("127.0.0.3", m_Settings.m_Port);
    ASSERT_GE(waiting.Get(), 0);
    for (int i = 0; i < 3; ++i) {
        const CTestFd refused = ConnectTo(m_Settings.m_Port);
        ASSERT_GE(refused.Get(), 0);
        EXPECT_TRUE(ClosedByServer(refused));
    }
    // The one waiting client is all the busy line is about.
    std::vector<std::string> expected(3, NOT_ALLOWED);
    expected.insert(expected.begin(), CCapacityNotices::AllWorkersBusy(1));
    EXPECT_EQ(server.Messages(), expected);
    EXPECT_TRUE(StillOpen(waiting, 100));
    EXPECT_EQ(CServedLog::Instance().Ports().size(), 1u);
}

TEST_P(ClientAccessTest, OneConnectionMoreThanMaxClientsPerAddressIsRefused) {
    m_Settings.m_ThreadPoolSize = 4;
    m_Settings.m_MaxClientsPerAddress = 2;
    CRecordingServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    std::vector<CTestFd> clients;
    clients.push_back(ConnectTo(m_Settings.m_Port));
    clients.push_back(ConnectTo(m_Settings.m_Port));
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(2));
    const CTestFd third = ConnectTo(m_Settings.m_Port);
    ASSERT_GE(third.Get(), 0);
    EXPECT_TRUE(ClosedByServer(third));
    EXPECT_TRUE(server.WaitForMessage(LIMIT_REACHED));
    clients.push_back(ConnectFrom("127.0.0.2", m_Settings.m_Port));  // another address
    EXPECT_TRUE(CServedLog::Instance().WaitForCount(3));
    EXPECT_EQ(server.Messages(), std::vector<std::string>{LIMIT_REACHED});
}

// A balancer's connections all come from its address: the listener leaves
// the rules and the limit to the sessions that read their headers, and
// judges every other client as before.
TEST_P(ClientAccessTest, AProxyProtocolSendersClientsAreLeftToTheirSessions) {
    SetAllowedClients("127.0.0.2");
    std::string sBad;
    ASSERT_TRUE(m_Settings.m_ProxyProtocolFrom.Parse("127.0.0.1", false, sBad));
    m_Settings.m_ThreadPoolSize = 4;
    m_Settings.m_MaxClientsPerAddress = 1;
    CRecordingServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    std::vector<CTestFd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ConnectTo(m_Settings.m_Port));
    }
    EXPECT_TRUE(CServedLog::Instance().WaitForCount(3));
    const CTestFd refused = ConnectFrom("127.0.0.3", m_Settings.m_Port);
    ASSERT_GE(refused.Get(), 0);
    EXPECT_TRUE(ClosedByServer(refused));
    EXPECT_EQ(
        server.Messages(),
        std::vector<std::string>{
            "CSocksServer::AcceptConnection, Refusing client:127.0.0.3, not in AllowClients"});
}

// Workers that let each connection go at once: by the time a client sees the
// close, its place is free for the next one.
TEST_P(ClientAccessTest, APlaceIsFreeAgainOnceItsConnectionIsClosed) {
    CServedLog::Instance().Reset(false);
    m_Settings.m_ThreadPoolSize = 2;
    m_Settings.m_MaxClientsPerAddress = 1;
    CRecordingServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    for (size_t n = 1; n <= 5; ++n) {
        const CTestFd client = ConnectTo(m_Settings.m_Port);
        ASSERT_GE(client.Get(), 0);
        EXPECT_TRUE(ClosedByServer(client));
        EXPECT_TRUE(CServedLog::Instance().WaitForCount(n));
    }
    EXPECT_TRUE(server.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Queues, ClientAccessTest, ::testing::Bool(), QueueName);

}  // namespace
