#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "server/CSocksServer.h"
#include "tests/server/ServerTestSupport.h"

namespace {

// The server as the program runs it, on either queue, as m_UseIOCPQueue chooses.
class MySocksServerTest : public ::testing::TestWithParam<bool> {};

TEST(MySocksServerPrintTest, PrintsEachMessageAsOneLine) {
    CSocksServer server(StandardOutput());
    testing::internal::CaptureStdout();
    server.OnError("first, message");
    // The percent signs must come out unchanged, which shows that a message is printed as text and
    // not used as a format string.
    server.OnError("100% literal %s");
    // With no listener running, Wait returns false and reports it through the same output, which
    // gives the third expected line.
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
        // The port was left at 0, so the kernel picked a free one in bind; getsockname reads it
        // back for Port.
        socklen_t nLength = sizeof(address);
        getsockname(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
        m_nPort = ntohs(address.sin_port);
        // Started last: Serve uses the listener, and a client may connect before the thread first
        // polls because listen has already been called.
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CEchoDestination() {
        // Shutting down the listening socket wakes a Serve still polling for its first connection;
        // accept then fails and the thread ends without waiting out SOON_MS. A thread already
        // echoing is not woken by this: it ends when its peer closes or stays silent for SOON_MS.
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
            // Ends on a close, an error or a short send. MSG_NOSIGNAL turns a send to a closed
            // connection into an error instead of a SIGPIPE that would kill the test.
            if (n <= 0 || send(peer.Get(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }

    CTestFd m_Listener;
    uint16_t m_nPort = 0;
    std::thread m_Thread;
};

// Makes a single send, so a partial one counts as failure; the data here is a few bytes.
bool SendAll(const CTestFd& fd, const std::string& sData) {
    return send(fd.Get(), sData.data(), sData.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sData.size());
}

// On a close, an error or SOON_MS of silence it returns what has come so far, so the caller's
// comparison fails instead of hanging.
std::string ReceiveExactly(const CTestFd& fd, size_t nSize) {
    std::string sData;
    char buffer[256];
    while (sData.size() < nSize) {
        pollfd entry{fd.Get(), POLLIN, 0};
        if (poll(&entry, 1, SOON_MS) != 1) {
            break;
        }
        // Never asks for more than is still missing, so bytes after nSize stay in the socket for
        // the next call.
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
TEST_P(MySocksServerTest, RelaysASocks4Connection) {
    // Declared outside the server's scope, so the destination outlives the server that relays to
    // it.
    CEchoDestination destination;
    CSocksServerSettings settings = LoopbackSettings(2, GetParam());
    std::string sOutput;
    {
        CSocksServer server(StandardOutput());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.Start(&settings));
        CTestFd client = ConnectTo(settings.m_Port);
        // Version 4, command 1 for CONNECT, then the port with its high byte first and the IPv4
        // address: port 8080 is 0x1F90 and goes as 0x1F, 0x90.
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
        // Code 90 means granted. The list form keeps the zero bytes, where a string literal would
        // end at the first.
        EXPECT_EQ(ReceiveExactly(client, 8), std::string({0, 90, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(SendAll(client, "ping"));
        EXPECT_EQ(ReceiveExactly(client, 4), "ping");
        const std::string sClient = "127.0.0.1:" + std::to_string(LocalPort(client));
        const std::string sRemote = "127.0.0.1:" + std::to_string(destination.Port());
        shutdown(client.Get(), SHUT_RDWR);
        // The ending line comes from a worker, so the capture is read only after Stop has
        // returned.
        EXPECT_TRUE(server.Stop());
        sOutput = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sOutput,
                  "Accepting client connection from 127.0.0.1\nBegining SOCKS4: " + sClient +
                      " - " + sRemote + "\nEnding SOCKS4: " + sClient + " - " + sRemote + "\n");
    }
}

// Destroying a running server stops it: listener, workers and socket.
TEST_P(MySocksServerTest, DestructionStopsARunningServer) {
    CSocksServerSettings settings = LoopbackSettings(2, GetParam());
    {
        CSocksServer server(StandardOutput());
        ASSERT_TRUE(server.Start(&settings));
        EXPECT_GE(ConnectTo(settings.m_Port).Get(), 0);
    }
    EXPECT_LT(ConnectTo(settings.m_Port).Get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, MySocksServerTest, ::testing::Bool(), QueueName);

}  // namespace
