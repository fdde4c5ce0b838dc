#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "tests/socks/CClientHarness.h"

namespace {

class CRecordingClient : public CSocksClient {
  public:
    using CSocksClient::CSocksClient;

    int Relay() override {
        const int nResult = CSocksClient::Relay();
        ++m_nEndRelay;
        return nResult;
    }
    // With m_nOnwardBuffer the onward socket gets buffers of that size.
    int Connect(const CAddressList& destinations, const std::string& sService) override {
        const int nResult = CSocksClient::Connect(destinations, sService);
        if (nResult == RESULT_OK && m_nOnwardBuffer > 0) {
            SetBuffers(static_cast<int>(OnwardSocket()), m_nOnwardBuffer);
        }
        return nResult;
    }
    static void SetBuffers(int fd, int nSize) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nSize, sizeof(nSize));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nSize, sizeof(nSize));
    }

    std::atomic<int> m_nEndRelay{0};
    int m_nOnwardBuffer = 0;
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
        while (!m_bStop && watch.ElapsedMs() < 20000) {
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

// Reads and drops what a peer receives until it closes or is stopped,
// bounded in time.
class CDrainer {
  public:
    explicit CDrainer(int fd) : m_Thread([this, fd] { Run(fd); }) {}
    ~CDrainer() {
        m_bStop = true;
        m_Thread.join();
    }
    CDrainer(const CDrainer&) = delete;
    CDrainer& operator=(const CDrainer&) = delete;

  private:
    void Run(int fd) {
        const CStopwatch watch;
        while (!m_bStop && watch.ElapsedMs() < 20000) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 20) != 1) {
                continue;
            }
            uint8_t buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return;
            }
        }
    }

    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// Sends back all it receives, nTotal bytes in all. It never stops reading
// while it has bytes to send back, so the relay is never left waiting for it.
class CEchoer {
  public:
    CEchoer(int fd, size_t nTotal) : m_Thread([fd, nTotal] { Run(fd, nTotal); }) {}
    ~CEchoer() { m_Thread.join(); }
    CEchoer(const CEchoer&) = delete;
    CEchoer& operator=(const CEchoer&) = delete;

  private:
    static void Run(int fd, size_t nTotal) {
        Bytes data;
        size_t nEchoed = 0;
        const CStopwatch watch;
        while (nEchoed < nTotal && watch.ElapsedMs() < 20000) {
            const short events = nEchoed < data.size() ? POLLIN | POLLOUT : POLLIN;
            pollfd entry{fd, events, 0};
            if (poll(&entry, 1, 100) != 1) {
                continue;
            }
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                uint8_t buffer[65536];
                const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    return;
                }
                data.insert(data.end(), buffer, buffer + std::max<ssize_t>(n, 0));
            }
            if ((entry.revents & POLLOUT) != 0) {
                const ssize_t n = send(fd, data.data() + nEchoed, data.size() - nEchoed,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                nEchoed += static_cast<size_t>(std::max<ssize_t>(n, 0));
            }
        }
    }

    std::thread m_Thread;
};

Bytes Pattern(size_t nCount) {
    Bytes data(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    return data;
}

// A relay buffer size and how many bytes a bulk transfer moves with it.
struct CRelaySize {
    uint32_t m_nSize;
    size_t m_nBulk;
};

void PrintTo(const CRelaySize& size, std::ostream* pStream) {
    *pStream << size.m_nSize << " bytes";
}

std::string SizeName(const ::testing::TestParamInfo<CRelaySize>& info) {
    return "Size" + std::to_string(info.param.m_nSize);
}

// Sizes up to 1024 copy each piece; larger ones splice it.
const CRelaySize RELAY_SIZES[] = {
    {1, 4000}, {1024, 512 * 1024}, {4096, 1024 * 1024}, {65536, 4 * 1024 * 1024}};

class RelayTest : public ::testing::TestWithParam<CRelaySize> {
  protected:
    explicit RelayTest(int nDestinationReceiveBuffer = 0) : m_Harness(nDestinationReceiveBuffer) {
        m_Harness.m_Settings.m_RelayBufferSize = GetParam().m_nSize;
        m_pClient = &m_Harness.Use<CRecordingClient>();
    }

    // A SOCKS 4 client, granted and relayed.
    void StartRelay(bool bRecords = false) {
        m_Harness.Serve(nullptr, bRecords);
        ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
        ASSERT_TRUE(m_Harness.AcceptOnward());
        ASSERT_EQ(m_Harness.m_Client.Receive(8).at(1), 90);
    }

    size_t Bulk() const { return GetParam().m_nBulk; }

    CClientHarness m_Harness;
    CRecordingClient* m_pClient;
};

TEST_P(RelayTest, ClientBytesReachTheDestinationInOrder) {
    StartRelay();
    const Bytes data = Pattern(Bulk());
    std::thread sender([&] { m_Harness.m_Client.Send(data); });
    EXPECT_EQ(m_Harness.m_Onward.Receive(data.size(), 10000), data);
    sender.join();
}

// The client's end keeps every send of the relay as one record, so the
// records show the pieces.
TEST_P(RelayTest, NoPieceIsLargerThanTheSize) {
    StartRelay(true);
    const Bytes data = Pattern(Bulk());
    std::thread sender([&] { m_Harness.m_Onward.Send(data); });
    Bytes received;
    size_t nLargest = 0;
    const CStopwatch watch;
    while (received.size() < data.size() && m_Harness.m_Client.WaitReadable(10000) &&
           watch.ElapsedMs() < 10000) {
        Bytes record(128 * 1024);
        const ssize_t n = recv(m_Harness.m_Client.Fd(), record.data(), record.size(), 0);
        if (n <= 0) {
            break;
        }
        nLargest = std::max(nLargest, static_cast<size_t>(n));
        received.insert(received.end(), record.begin(), record.begin() + n);
    }
    sender.join();
    EXPECT_EQ(received, data);
    EXPECT_LE(nLargest, GetParam().m_nSize);
}

TEST_P(RelayTest, BulkEchoInBothDirectionsCompletes) {
    StartRelay();
    const Bytes data = Pattern(Bulk());
    CEchoer echoer(m_Harness.m_Onward.Fd(), data.size());
    std::thread sender([&] { m_Harness.m_Client.Send(data); });
    EXPECT_EQ(m_Harness.m_Client.Receive(data.size(), 20000), data);
    sender.join();
}

// A destination that reads only after it has sent back all it read: while
// the relay waits for room at it, the relay must still take its replies.
TEST_P(RelayTest, EchoThatSendsBeforeItReadsAgainCompletes) {
    m_pClient->m_nOnwardBuffer = 64 * 1024;  // little room between the relay and the echo
    StartRelay();
    CRecordingClient::SetBuffers(m_Harness.m_Onward.Fd(), 64 * 1024);
    const Bytes data = Pattern(Bulk());
    std::thread echo([&] {
        const CStopwatch watch;
        size_t nEchoed = 0;
        while (nEchoed < data.size() && watch.ElapsedMs() < 20000) {
            const Bytes piece =
                m_Harness.m_Onward.Receive(std::min<size_t>(4096, data.size() - nEchoed));
            if (piece.empty() || !m_Harness.m_Onward.Send(piece)) {
                return;
            }
            nEchoed += piece.size();
        }
    });
    std::thread sender([&] { m_Harness.m_Client.Send(data); });
    EXPECT_EQ(m_Harness.m_Client.Receive(data.size(), 20000), data);
    sender.join();
    echo.join();
}

// The client stops reading for a while during an echo: both directions
// fill up and wait for room, and once the client reads again every byte
// still arrives.
TEST_P(RelayTest, EchoCompletesAfterTheClientPausesItsReads) {
    StartRelay();
    const Bytes data = Pattern(Bulk());
    CEchoer echoer(m_Harness.m_Onward.Fd(), data.size());
    std::thread sender([&] { m_Harness.m_Client.Send(data); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(m_Harness.m_Client.Receive(data.size(), 20000), data);
    sender.join();
}

TEST_P(RelayTest, DestinationsLastBytesArriveBeforeItsClose) {
    StartRelay();
    const Bytes data = Pattern(Bulk());
    std::thread sender([&] {
        m_Harness.m_Onward.Send(data);
        m_Harness.m_Onward.Close();
    });
    EXPECT_EQ(m_Harness.m_Client.Receive(data.size(), 10000), data);
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    sender.join();
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_P(RelayTest, ClientsLastBytesArriveBeforeItsClose) {
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("last words")));
    m_Harness.m_Client.Close();
    EXPECT_EQ(m_Harness.m_Onward.Receive(10), BytesOf("last words"));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_P(RelayTest, WakeUpWithNothingToReadKeepsRelaying) {
    StartRelay();
    m_pClient->m_LanSocketEvent.SetEvent();
    m_pClient->m_InternetSocketEvent.SetEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("still")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("still"));
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("here")));
    EXPECT_EQ(m_Harness.m_Client.Receive(4), BytesOf("here"));
}

TEST_P(RelayTest, StopRequestWhileWaitingEndsTheRelayAtOnce) {
    StartRelay();
    m_pClient->RequestStop();
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// While one side keeps the relay busy, the other side's bytes still get
// their turn. The flood is drained, so that the relay never waits for room:
// a piece waiting for room would let the other direction go first anyway.
TEST_P(RelayTest, BusyClientDoesNotStarveTheDestination) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Client.Fd());
    ASSERT_EQ(m_Harness.m_Onward.Receive(16 * 1024).size(), 16u * 1024);  // the flood is on
    CDrainer drainer(m_Harness.m_Onward.Fd());
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("reply")));
    EXPECT_EQ(m_Harness.m_Client.Receive(5), BytesOf("reply"));
}

TEST_P(RelayTest, BusyDestinationDoesNotStarveTheClient) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Onward.Fd());
    ASSERT_EQ(m_Harness.m_Client.Receive(16 * 1024).size(), 16u * 1024);
    CDrainer drainer(m_Harness.m_Client.Fd());
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("request")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(7), BytesOf("request"));
}

TEST_P(RelayTest, StopRequestEndsTheRelayUnderSteadyTraffic) {
    StartRelay();
    CDrainer drainer(m_Harness.m_Onward.Fd());
    CFlooder flooder(m_Harness.m_Client.Fd());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_pClient->RequestStop();
    EXPECT_TRUE(m_Harness.JoinWithin(3000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayTest, ::testing::ValuesIn(RELAY_SIZES), SizeName);

class StalledDestinationTest : public RelayTest {
  protected:
    StalledDestinationTest() : RelayTest(16 * 1024) { m_Harness.m_Settings.m_WriteTimeout = 300; }
};

TEST_P(StalledDestinationTest, RelayEndsAfterTheWriteTimeOut) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Client.Fd());
    ASSERT_TRUE(m_Harness.JoinWithin(10000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
}

// The destination's own traffic towards the client does not keep alive a
// piece that has waited the write time-out for room at the destination.
TEST_P(StalledDestinationTest, RelayEndsAfterTheWriteTimeOutWhileTheDestinationSends) {
    StartRelay();
    CFlooder toDestination(m_Harness.m_Client.Fd());
    CFlooder toClient(m_Harness.m_Onward.Fd());
    CDrainer drainer(m_Harness.m_Client.Fd());
    ASSERT_TRUE(m_Harness.JoinWithin(10000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// The relay that timed out left bytes it could not hand on; the same worker's
// next connection must not carry them.
TEST_P(StalledDestinationTest, NextConnectionGetsNothingOfTheStalledOne) {
    StartRelay();
    CFlooder flooder(m_Harness.m_Client.Fd());
    ASSERT_TRUE(m_Harness.JoinWithin(10000));
    flooder.Stop();
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("next")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(4), BytesOf("next"));
}

// One byte a pass would take too long to fill the onward socket's buffers.
const CRelaySize STALLED_SIZES[] = {{1024, 0}, {4096, 0}, {65536, 0}};

INSTANTIATE_TEST_SUITE_P(Sizes, StalledDestinationTest, ::testing::ValuesIn(STALLED_SIZES),
                         SizeName);

// With half-close a side's close reaches the other side as the end of the
// stream, after every byte before it, and the relay serves the other
// direction until that side closes too.
class HalfCloseTest : public RelayTest {
  protected:
    HalfCloseTest() { m_Harness.m_Settings.m_HalfClose = true; }
};

TEST_P(HalfCloseTest, ReplyAfterTheClientsHalfCloseArrives) {
    StartRelay();
    const Bytes request = Pattern(Bulk());
    std::thread sender([&] {
        m_Harness.m_Client.Send(request);
        shutdown(m_Harness.m_Client.Fd(), SHUT_WR);
    });
    EXPECT_EQ(m_Harness.m_Onward.Receive(request.size(), 10000), request);
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());  // the end of the stream, nothing more
    sender.join();
    const Bytes reply = Pattern(Bulk() + 7);
    std::thread replier([&] {
        m_Harness.m_Onward.Send(reply);
        m_Harness.m_Onward.Close();
    });
    EXPECT_EQ(m_Harness.m_Client.Receive(reply.size(), 10000), reply);
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    replier.join();
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_P(HalfCloseTest, ClientSendsOnAfterTheDestinationsHalfClose) {
    StartRelay();
    const Bytes greeting = Pattern(Bulk());
    std::thread greeter([&] {
        m_Harness.m_Onward.Send(greeting);
        shutdown(m_Harness.m_Onward.Fd(), SHUT_WR);
    });
    EXPECT_EQ(m_Harness.m_Client.Receive(greeting.size(), 10000), greeting);
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    greeter.join();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("answer")));
    m_Harness.m_Client.Close();
    EXPECT_EQ(m_Harness.m_Onward.Receive(6), BytesOf("answer"));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

TEST_P(HalfCloseTest, ADestinationThatResetsEndsAHalfClosedRelay) {
    StartRelay();
    shutdown(m_Harness.m_Client.Fd(), SHUT_WR);
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    linger reset{1, 0};
    setsockopt(m_Harness.m_Onward.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    m_Harness.m_Onward.Close();
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfCloseTest, ::testing::ValuesIn(RELAY_SIZES), SizeName);

// Without half-close a side's half-close ends the relay at once.
TEST_P(RelayTest, AHalfCloseEndsTheRelayWithoutHalfClose) {
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("request")));
    shutdown(m_Harness.m_Client.Fd(), SHUT_WR);
    EXPECT_EQ(m_Harness.m_Onward.Receive(7), BytesOf("request"));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// The idle time-out counts from the last byte moved either way.
class IdleTimeoutTest : public RelayTest {
  protected:
    static constexpr uint32_t IDLE_MS = 1000;
    IdleTimeoutTest() { m_Harness.m_Settings.m_IdleTimeout = IDLE_MS; }
};

TEST_P(IdleTimeoutTest, TrafficEitherWayKeepsTheRelayAndSilenceEndsIt) {
    StartRelay();
    for (int i = 0; i < 8; ++i) {  // 1.6 s in all, past the idle time-out
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CTestPeer& from = i % 2 == 0 ? m_Harness.m_Client : m_Harness.m_Onward;
        CTestPeer& to = i % 2 == 0 ? m_Harness.m_Onward : m_Harness.m_Client;
        ASSERT_TRUE(from.Send(BytesOf("tick")));
        ASSERT_EQ(to.Receive(4), BytesOf("tick"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const CStopwatch watch;
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed(10000));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    EXPECT_GE(watch.ElapsedMs(), IDLE_MS - 250);
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// A client that half-closes and a destination that never answers nor closes.
TEST_P(IdleTimeoutTest, EndsAHalfClosedRelayWhoseDestinationNeverCloses) {
    m_Harness.m_Settings.m_HalfClose = true;
    StartRelay();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("request")));
    shutdown(m_Harness.m_Client.Fd(), SHUT_WR);
    EXPECT_EQ(m_Harness.m_Onward.Receive(7), BytesOf("request"));
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed(10000));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed(10000));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(m_pClient->m_nEndRelay, 1);
}

// The copy path and the splice path.
const CRelaySize IDLE_SIZES[] = {{1024, 0}, {65536, 0}};

INSTANTIATE_TEST_SUITE_P(Sizes, IdleTimeoutTest, ::testing::ValuesIn(IDLE_SIZES), SizeName);

}  // namespace
