#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/sync/CEvent.h"
#include "server/CSocksServer.h"
#include "socks/worker/CSocksClient.h"
#include "tests/server/ServerTestSupport.h"

namespace {

// The server as the program runs it, on either queue, as m_UseIOCPQueue chooses.
class SocksServerProgramTest : public ::testing::TestWithParam<bool> {};

TEST(SocksServerPrintTest, PrintsEachMessageAsOneLine) {
    CSocksServer server(StandardOutput());
    testing::internal::CaptureStdout();
    server.OnError("first, message");
    server.OnError("100% literal %s");
    EXPECT_FALSE(server.Wait());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "first, message\n100% literal %s\nCSocksServer::Wait, Socks server is not running, "
              "so no need to wait\n");
}

// A loopback destination that accepts one connection and echoes what it gets.
class CEchoDestination {
  public:
    CEchoDestination() : m_Listener(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_Listener.Get(), 4);
        socklen_t nLength = sizeof(address);
        getsockname(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
        m_nPort = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CEchoDestination() {
        shutdown(m_Listener.Get(), SHUT_RDWR);
        m_Thread.join();
    }
    uint16_t Port() const { return m_nPort; }

  private:
    void Serve() {
        pollfd entry{m_Listener.Get(), POLLIN, 0};
        if (poll(&entry, 1, SOON_MS) != 1) {
            return;
        }
        CTestFd peer(accept(m_Listener.Get(), nullptr, nullptr));
        char buffer[256];
        for (int i = 0; i < 100 && peer.Get() >= 0; ++i) {
            pollfd data{peer.Get(), POLLIN, 0};
            if (poll(&data, 1, SOON_MS) != 1) {
                return;
            }
            const ssize_t n = recv(peer.Get(), buffer, sizeof(buffer), 0);
            if (n <= 0 || send(peer.Get(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }

    CTestFd m_Listener;
    uint16_t m_nPort = 0;
    std::thread m_Thread;
};

bool SendAll(const CTestFd& fd, const std::string& sData) {
    return send(fd.Get(), sData.data(), sData.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sData.size());
}

std::string ReceiveExactly(const CTestFd& fd, size_t nSize) {
    std::string sData;
    char buffer[256];
    while (sData.size() < nSize) {
        pollfd entry{fd.Get(), POLLIN, 0};
        if (poll(&entry, 1, SOON_MS) != 1) {
            break;
        }
        const ssize_t n = recv(fd.Get(), buffer, std::min(sizeof(buffer), nSize - sData.size()), 0);
        if (n <= 0) {
            break;
        }
        sData.append(buffer, static_cast<size_t>(n));
    }
    return sData;
}

// The whole server with its real clients: a SOCKS 4 CONNECT is granted and
// relayed, and the console shows the connection's three lines.
TEST_P(SocksServerProgramTest, RelaysASocks4Connection) {
    CEchoDestination destination;
    CSocksServerSettings settings = LoopbackSettings(2, GetParam());
    std::string sOutput;
    {
        CSocksServer server(StandardOutput());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.Start(Shared(settings)));
        CTestFd client = ConnectTo(settings.m_Port);
        std::string sRequest = {4,
                                1,
                                static_cast<char>(destination.Port() >> 8),
                                static_cast<char>(destination.Port() & 0xFF),
                                127,
                                0,
                                0,
                                1};
        sRequest.push_back(0);  // empty user id
        ASSERT_TRUE(SendAll(client, sRequest));
        EXPECT_EQ(ReceiveExactly(client, 8), std::string({0, 90, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(SendAll(client, "ping"));
        EXPECT_EQ(ReceiveExactly(client, 4), "ping");
        const std::string sClient = "127.0.0.1:" + std::to_string(LocalPort(client));
        const std::string sRemote = "127.0.0.1:" + std::to_string(destination.Port());
        shutdown(client.Get(), SHUT_RDWR);
        EXPECT_TRUE(server.Stop());
        sOutput = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sOutput,
                  "Accepting client connection from 127.0.0.1\nBegining SOCKS4: " + sClient +
                      " - " + sRemote + "\nEnding SOCKS4: " + sClient + " - " + sRemote + "\n");
    }
}

// Destroying a running server stops it: listener, workers and socket.
TEST_P(SocksServerProgramTest, DestructionStopsARunningServer) {
    CSocksServerSettings settings = LoopbackSettings(2, GetParam());
    {
        CSocksServer server(StandardOutput());
        ASSERT_TRUE(server.Start(Shared(settings)));
        EXPECT_GE(ConnectTo(settings.m_Port).Get(), 0);
    }
    EXPECT_LT(ConnectTo(settings.m_Port).Get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, SocksServerProgramTest, ::testing::Bool(), QueueName);

// The descriptors this process holds now.
int OpenDescriptors() {
    int nOpen = 0;
    for (int fd = 0; fd < 1 << 16; ++fd) {
        nOpen += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return nOpen;
}

// A loopback destination that echoes on every connection it accepts, all on
// one thread, until it is destroyed.
class CEchoDestinations {
  public:
    CEchoDestinations() : m_Listener(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_Listener.Get(), 16);
        socklen_t nLength = sizeof(address);
        getsockname(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
        m_nPort = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CEchoDestinations() {
        const uint64_t one = 1;
        EXPECT_EQ(write(m_Stop.Get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        m_Thread.join();
    }
    uint16_t Port() const { return m_nPort; }
    // The connections it has accepted, each a descriptor it holds.
    int Peers() const { return m_nPeers.load(); }

  private:
    void Serve() {
        std::vector<CTestFd> peers;
        for (int nPass = 0; nPass < 100000; ++nPass) {
            std::vector<pollfd> entries{{m_Stop.Get(), POLLIN, 0}, {m_Listener.Get(), POLLIN, 0}};
            for (const CTestFd& peer : peers) {
                entries.push_back({peer.Get(), POLLIN, 0});
            }
            if (poll(entries.data(), entries.size(), SOON_MS) <= 0 || entries[0].revents != 0) {
                return;
            }
            if (entries[1].revents != 0) {
                peers.emplace_back(accept(m_Listener.Get(), nullptr, nullptr));
                m_nPeers.store(static_cast<int>(peers.size()));
            }
            for (size_t i = 2; i < entries.size(); ++i) {
                char buffer[256];
                const ssize_t n = entries[i].revents != 0
                                      ? recv(entries[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT)
                                      : -1;
                if (n > 0) {
                    send(entries[i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
        }
    }

    CTestFd m_Listener;
    CTestFd m_Stop{eventfd(0, 0)};
    uint16_t m_nPort = 0;
    std::atomic<int> m_nPeers{0};
    std::thread m_Thread;
};

// What the server holds, besides what it had before it started, with every
// one of nWorkers workers relaying a SOCKS 4 connection that has moved data
// both ways; the clients' and the destination's own descriptors left out.
int DescriptorsWhileEveryWorkerRelays(int nWorkers, uint32_t nRelayBufferSize) {
    CEchoDestinations destination;
    CSocksServerSettings settings = LoopbackSettings(nWorkers, false);
    settings.m_RelayBufferSize = nRelayBufferSize;
    settings.m_ReadTimeout = SOON_MS;
    CSocksServer server(StandardOutput());
    testing::internal::CaptureStdout();  // the connection lines
    CEvent warm;
    EXPECT_EQ(WaitForSingleObject(warm, 1), WAIT_TIMEOUT);  // this thread's waits are ready
    const int nBefore = OpenDescriptors();
    EXPECT_TRUE(server.Start(Shared(settings)));
    EXPECT_TRUE(server.WorkersStarted());
    std::vector<CTestFd> clients;
    const std::string sRequest = {4,
                                  1,
                                  static_cast<char>(destination.Port() >> 8),
                                  static_cast<char>(destination.Port() & 0xFF),
                                  127,
                                  0,
                                  0,
                                  1,
                                  0};
    for (int i = 0; i < nWorkers; ++i) {
        clients.push_back(ConnectTo(settings.m_Port));
        EXPECT_TRUE(SendAll(clients.back(), sRequest));
        EXPECT_EQ(ReceiveExactly(clients.back(), 8), std::string({0, 90, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(SendAll(clients.back(), "ping"));
        EXPECT_EQ(ReceiveExactly(clients.back(), 4), "ping");
    }
    const int nHeld = OpenDescriptors() - nBefore - nWorkers - destination.Peers();
    server.Stop();
    testing::internal::GetCapturedStdout();
    return nHeld;
}

class SocksServerDescriptorTest : public ::testing::TestWithParam<uint32_t> {};

// Counted from the process's descriptors: each worker more holds what
// HandlesPerWorker says at most, and no less with every worker relaying.
TEST_P(SocksServerDescriptorTest, EachWorkerHoldsWhatItsCountSays) {
    constexpr int FEW = 1;
    constexpr int MORE = 4;
    CSocksServerSettings settings;
    settings.m_RelayBufferSize = GetParam();
    const int nFew = DescriptorsWhileEveryWorkerRelays(FEW, GetParam());
    const int nMore = DescriptorsWhileEveryWorkerRelays(MORE, GetParam());
    EXPECT_EQ(nMore - nFew,
              (MORE - FEW) * static_cast<int>(CSocksClient::HandlesPerWorker(settings)));
    // Beside its workers: the listener's thread and the listening socket.
    EXPECT_EQ(nFew - FEW * static_cast<int>(CSocksClient::HandlesPerWorker(settings)), 2);
}

// Pieces that are copied, and pieces that are spliced through pipes.
INSTANTIATE_TEST_SUITE_P(RelayBufferSizes, SocksServerDescriptorTest,
                         ::testing::Values(1024u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Size" + std::to_string(info.param);
                         });

}  // namespace
