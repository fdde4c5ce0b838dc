#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/socks/CClientHarness.h"

namespace {

class CRecordingClient : public CSocksClient {
  public:
    void OnEndRelay() override { ++m_nEndRelay; }

    std::atomic<int> m_nEndRelay{0};
};

// Keeps a peer's sending side full until stopped, bounded in time.
class CFlooder {
  public:
    explicit CFlooder(int fd) : m_Thread([this, fd] { Run(fd); }) {}
    ~CFlooder() { Stop(); }
    CFlooder(const CFlooder&) = delete;
    CFlooder& operator=(const CFlooder&) = delete;

    void Stop() {
        m_bStop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }

  private:
    void Run(int fd) {
        const Bytes chunk(64 * 1024, 'f');
        const CStopwatch watch;
        while (!m_bStop && watch.Elapsed() < 20000) {
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, 20) == 1 &&
                send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN) {
                return;
            }
        }
    }

    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// Reads and drops what a peer receives until it closes, bounded in time.
class CDrainer {
  public:
    explicit CDrainer(const CTestPeer& peer) : m_Thread([&peer] { peer.WaitClosed(20000); }) {}
    ~CDrainer() { m_Thread.join(); }
    CDrainer(const CDrainer&) = delete;
    CDrainer& operator=(const CDrainer&) = delete;

  private:
    std::thread m_Thread;
};

class RelayTest : public ::testing::Test {
  protected:
    explicit RelayTest(int nDestinationReceiveBuffer = 0) : m_Harness(nDestinationReceiveBuffer) {
        auto pClient = std::make_unique<CRecordingClient>();
        m_pClient = pClient.get();
        m_Harness.Use(std::move(pClient));
    }

    // A SOCKS 4 client, granted and relayed.
    void StartRelay() {
        m_Harness.Serve();
        ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
        ASSERT_TRUE(m_Harness.AcceptOnward());
        ASSERT_EQ(m_Harness.m_Client.Receive(8).at(1), 90);
    }

    CClientHarness m_Harness;
    CRecordingClient* m_pClient;
};

TEST_F(RelayTest, ClientBytesReachTheDestinationInOrder) {
    StartRelay();
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    ASSERT_TRUE(m_Harness.m_Client.Send(data));
    EXPECT_EQ(m_Harness.m_Onward.Receive(data.size()), data);
}

TEST_F(RelayTest, DestinationsLastBytesArriveBeforeItsClose) {
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Onward.Send(Bytes(5000, 'z')));
    m_Harness.m_Onward.Close();
    EXPECT_EQ(m_Harness.m_Client.Receive(5000), Bytes(5000, 'z'));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_F(RelayTest, ClientsLastBytesArriveBeforeItsClose) {
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("last words")));
    m_Harness.m_Client.Close();
    EXPECT_EQ(m_Harness.m_Onward.Receive(10), BytesOf("last words"));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_F(RelayTest, WakeUpWithNothingToReadKeepsRelaying) {
    StartRelay();
    m_pClient->m_LanSocketEvent.SetEvent();
    m_pClient->m_InternetSocketEvent.SetEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("still")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("still"));
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("here")));
    EXPECT_EQ(m_Harness.m_Client.Receive(4), BytesOf("here"));
}

TEST_F(RelayTest, StopRequestWhileWaitingEndsTheRelayAtOnce) {
    StartRelay();
    m_pClient->RequestStop();
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// While the client keeps its side busy, the destination's bytes still get
// their turn: they reach the client although the destination reads nothing.
TEST_F(RelayTest, BusyClientDoesNotStarveTheDestination) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Client.Fd());
    ASSERT_EQ(m_Harness.m_Onward.Receive(64 * 1024).size(), 64u * 1024);  // the flood is on
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("reply")));
    EXPECT_EQ(m_Harness.m_Client.Receive(5), BytesOf("reply"));
}

TEST_F(RelayTest, BusyDestinationDoesNotStarveTheClient) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Onward.Fd());
    ASSERT_EQ(m_Harness.m_Client.Receive(64 * 1024).size(), 64u * 1024);
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("request")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(7), BytesOf("request"));
}

TEST_F(RelayTest, StopRequestEndsTheRelayUnderSteadyTraffic) {
    StartRelay();
    CDrainer drainer(m_Harness.m_Onward);
    CFlooder flooder(m_Harness.m_Client.Fd());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_pClient->RequestStop();
    EXPECT_TRUE(m_Harness.JoinWithin(3000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

class StalledDestinationTest : public RelayTest {
  protected:
    StalledDestinationTest() : RelayTest(16 * 1024) {}
};

TEST_F(StalledDestinationTest, RelayEndsAfterTheWriteTimeOut) {
    m_Harness.m_Settings.m_WriteTimeout = 300;
    StartRelay();
    CFlooder flooder(m_Harness.m_Client.Fd());
    ASSERT_TRUE(m_Harness.JoinWithin(10000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
}

}  // namespace
