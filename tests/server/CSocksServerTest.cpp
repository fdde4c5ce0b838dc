#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net/sync/CEvent.h"
#include "tests/net/linux/test_descriptors.h"
#include "tests/server/ServerTestSupport.h"

namespace {

// Whether the thread whose id arrives in tid blocks in poll within SOON_MS.
// The platform's blocking waits poll, so a thread that only calls Wait is
// then in Wait's wait for the listener, with the server's lock held.
bool BlocksInPoll(const std::atomic<pid_t>& tid) {
    const std::string sPoll = std::to_string(SYS_poll) + " ";
    const CStopwatch stopwatch;
    while (stopwatch.ElapsedMs() < SOON_MS) {
        if (tid != 0) {
            std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
            std::string sLine;
            std::getline(call, sLine);
            if (sLine.starts_with(sPoll)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The connections waiting in the accept queue of the listening socket on
// 127.0.0.1:nPort, which the kernel's table shows as that socket's receive
// queue; -1 without such a socket.
int AcceptBacklog(uint16_t nPort) {
    std::ifstream table("/proc/net/tcp");
    std::string sLine;
    std::getline(table, sLine);  // the heading
    char szLocal[16];
    std::snprintf(szLocal, sizeof szLocal, "%08X:%04X", htonl(INADDR_LOOPBACK), nPort);
    while (std::getline(table, sLine)) {
        std::istringstream fields(sLine);
        std::string sSlot, sLocal, sRemote, sState, sQueues;
        fields >> sSlot >> sLocal >> sRemote >> sState >> sQueues;
        if (sLocal == szLocal && sState == "0A") {  // listening
            return std::stoi(sQueues.substr(sQueues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

// Whether the accept queue holds nCount connections within SOON_MS.
bool BacklogComesTo(uint16_t nPort, int nCount) {
    const CStopwatch stopwatch;
    while (stopwatch.ElapsedMs() < SOON_MS) {
        if (AcceptBacklog(nPort) == nCount) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Run on either queue, as m_UseIOCPQueue chooses.
class SocksServerTest : public ::testing::TestWithParam<bool> {
  protected:
    using CServer = CRecordingServer;

    void SetUp() override { CServedLog::Instance().Reset(false); }

    CSocksServerSettings m_Settings = LoopbackSettings(3, GetParam());
};

TEST_P(SocksServerTest, WaitWithoutListenerReportsAndFails) {
    CServer server;
    EXPECT_FALSE(server.Wait());
    EXPECT_EQ(server.Messages(), std::vector<std::string>{"CSocksServer::Wait, Socks server is "
                                                          "not running, so no need to wait"});
}

TEST_P(SocksServerTest, StopWithoutListenerIsQuietAndRepeatable) {
    CServer server;
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Messages().empty());
}

TEST_P(SocksServerTest, HandsEveryAcceptedConnectionToTheWorkers) {
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    std::vector<CTestFd> clients;
    std::vector<uint16_t> expected;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(ConnectTo(m_Settings.m_Port));
        ASSERT_GE(clients.back().Get(), 0);
        expected.push_back(LocalPort(clients.back()));
    }
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(expected.size()));
    std::vector<uint16_t> served = CServedLog::Instance().Ports();
    std::sort(served.begin(), served.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(served, expected);
    for (const CServedLog::CAddress& address : CServedLog::Instance().Addresses()) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, address.data(), sizeof(ipv4));
        EXPECT_EQ(ipv4.sin_family, AF_INET);
        EXPECT_EQ(ntohl(ipv4.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_TRUE(std::all_of(address.begin() + sizeof(sockaddr_in), address.end(),
                                [](BYTE b) { return b == 0; }));
    }
    for (const CTestFd& client : clients) {
        EXPECT_TRUE(ClosedByServer(client));  // each worker freed its record
    }
    EXPECT_TRUE(server.Stop());
    // Eight clients at once may find the three workers busy, which is said.
    EXPECT_TRUE(WithoutBusyNotices(server.Messages(), m_Settings.m_ThreadPoolSize).empty());
}

TEST_P(SocksServerTest, StopFromAnotherThreadEndsWait) {
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    bool bWaitResult = false;
    std::atomic<pid_t> waiterTid = 0;
    std::thread waiter([&] {
        waiterTid = gettid();
        bWaitResult = server.Wait();
    });
    EXPECT_TRUE(BlocksInPoll(waiterTid));
    CStopwatch stopwatch;
    EXPECT_TRUE(server.Stop());
    waiter.join();
    EXPECT_TRUE(bWaitResult);
    EXPECT_LT(stopwatch.ElapsedMs(), SOON_MS);
    EXPECT_LT(ConnectTo(m_Settings.m_Port).Get(), 0);  // the listening socket is closed
    EXPECT_TRUE(server.Messages().empty());
}

TEST_P(SocksServerTest, StopEndsWorkersInTheMiddleOfAConnection) {
    CServedLog::Instance().Reset(true);
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    CTestFd client = ConnectTo(m_Settings.m_Port);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(1));
    EXPECT_TRUE(StillOpen(client, 100));
    CStopwatch stopwatch;
    EXPECT_TRUE(server.Stop());
    EXPECT_LT(stopwatch.ElapsedMs(), SOON_MS);
    EXPECT_TRUE(ClosedByServer(client));
}

TEST_P(SocksServerTest, PortInUseFailsStartWithTheBindError) {
    CTestFd occupant(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_Settings.m_Port);
    ASSERT_EQ(bind(occupant.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(occupant.Get(), 4), 0);
    {
        CServer server;
        EXPECT_FALSE(server.Start(Shared(m_Settings)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EADDRINUSE));
        EXPECT_EQ(server.Messages(),
                  std::vector<std::string>{
                      "CSocksServer::ListenSocketFunction, Failed to bind server socket,Error:" +
                      std::to_string(EADDRINUSE)});
        EXPECT_TRUE(server.Wait());  // the ended listener is still there to reap
    }
    {
        // Destruction alone reaps the failed listener and stops the pool.
        CServer server;
        EXPECT_FALSE(server.Start(Shared(m_Settings)));
    }
}

TEST_P(SocksServerTest, UnresolvableBindAddressFailsWithTheResolverCode) {
    // A label over 63 bytes is refused by the resolver itself: no query is sent.
    m_Settings.m_ListenBindAddress = std::string(70, 'x') + ".invalid";
    CServer server;
    EXPECT_FALSE(server.Start(Shared(m_Settings)));
    const int nCode = static_cast<int>(GetLastError());
    EXPECT_LT(nCode, 0);  // resolver codes are negative here
    EXPECT_EQ(server.Messages(),
              std::vector<std::string>{
                  "CSocksServer::ListenSocketFunction, Failed to bind server socket,Error:" +
                  std::to_string(nCode)});
}

TEST_P(SocksServerTest, EmptyBindAddressListensOnTheIPv4Wildcard) {
    m_Settings.m_ListenBindAddress.clear();
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    CTestFd client = ConnectTo(m_Settings.m_Port);
    EXPECT_GE(client.Get(), 0);
    EXPECT_TRUE(CServedLog::Instance().WaitForCount(1));
    EXPECT_LT(ConnectTo(m_Settings.m_Port, AF_INET6).Get(), 0);
}

TEST_P(SocksServerTest, IPv6BindAddressKeepsTheWholeClientAddress) {
    m_Settings.m_ListenBindAddress = "::1";
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    CTestFd client = ConnectTo(m_Settings.m_Port, AF_INET6);
    ASSERT_GE(client.Get(), 0);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(1));
    sockaddr_in6 served;
    std::memcpy(&served, CServedLog::Instance().Addresses()[0].data(), sizeof(served));
    EXPECT_EQ(served.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(served.sin6_port), LocalPort(client));
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&served.sin6_addr));
}

// A stop asked once the run has ended was for that run, not the next.
TEST_P(SocksServerTest, ServerCanStartAgainAfterStop) {
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Stop());
    m_Settings.m_Port = FreePort();
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    CTestFd client = ConnectTo(m_Settings.m_Port);
    EXPECT_TRUE(CServedLog::Instance().WaitForCount(1));
    EXPECT_TRUE(server.Stop());
}

// As when a console stop comes while the main thread is still starting.
TEST_P(SocksServerTest, StopBeforeStartEndsTheRunAsSoonAsItListens) {
    CServer server;
    EXPECT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_TRUE(server.WorkersStarted());
    CStopwatch stopwatch;
    EXPECT_TRUE(server.Wait());
    EXPECT_LT(stopwatch.ElapsedMs(), SOON_MS);
    EXPECT_LT(ConnectTo(m_Settings.m_Port).Get(), 0);
    EXPECT_TRUE(server.Messages().empty());
}

// As when a console stop ends the run before the main thread waits for it.
TEST_P(SocksServerTest, WaitAfterStopReapsTheEndedListenerQuietly) {
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Wait());
    EXPECT_FALSE(server.Wait());
    EXPECT_EQ(server.Messages(), std::vector<std::string>{"CSocksServer::Wait, Socks server is "
                                                          "not running, so no need to wait"});
}

// Every worker busy and more connections waiting: with the directed queue it
// is full and the listener has accepted one more and waits for room. A stop
// request must still end the listener, close every connection that it, the
// queue and the worker held, and report nothing.
TEST_P(SocksServerTest, StopClosesEveryWaitingConnectionWhileWorkersAreBusy) {
    CServedLog::Instance().Reset(true);
    m_Settings.m_ThreadPoolSize = 1;
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    std::vector<CTestFd> clients;
    clients.push_back(ConnectTo(m_Settings.m_Port));  // taken by the one worker
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(1));
    clients.push_back(ConnectTo(m_Settings.m_Port));  // fills the queue
    clients.push_back(ConnectTo(m_Settings.m_Port));  // accepted, waiting to be posted
    clients.push_back(ConnectTo(m_Settings.m_Port));  // left in the backlog
    for (const CTestFd& client : clients) {
        ASSERT_GE(client.Get(), 0);
    }
    // The listener has taken all it can: the directed queue leaves the last
    // connection in the backlog, the completion port queue takes every one.
    EXPECT_TRUE(BacklogComesTo(m_Settings.m_Port, m_Settings.m_UseIOCPQueue ? 0 : 1));
    EXPECT_EQ(CServedLog::Instance().Ports().size(), 1u);

    CStopwatch stopwatch;
    EXPECT_TRUE(server.Stop());
    EXPECT_LT(stopwatch.ElapsedMs(), SOON_MS);
    for (const CTestFd& client : clients) {
        EXPECT_TRUE(ClosedByServer(client));
    }
    EXPECT_EQ(CServedLog::Instance().Ports().size(), 1u);  // nothing served after the stop
    // Said once for all the clients that waited; the stop ended the wait.
    EXPECT_EQ(server.Messages(),
              std::vector<std::string>{"The only worker is busy; clients are waiting"});
}

// The worker is named, counted from 1, with the system's words for what its
// start-up left as the last error; the server listens all the same.
TEST_P(SocksServerTest, AWorkerWhoseStartFailsIsNamedWithTheSystemsReason) {
    CServedLog::Instance().Reset(false, 1);
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_FALSE(server.WorkersStarted());
    EXPECT_EQ(server.Messages(), std::vector<std::string>{"Failed to start worker 2 of 3: Cannot "
                                                          "allocate memory; lower ThreadPoolSize"});
    EXPECT_GE(ConnectTo(m_Settings.m_Port).Get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, SocksServerTest, ::testing::Bool(), QueueName);

// Run on the one queue that bUseIOCPQueue chooses.
template <bool bUseIOCPQueue>
class SocksServerQueueTest : public ::testing::Test {
  protected:
    using CServer = CRecordingServer;

    void SetUp() override { CServedLog::Instance().Reset(false); }

    CSocksServerSettings m_Settings = LoopbackSettings(3, bUseIOCPQueue);
};

using SocksServerIOCPTest = SocksServerQueueTest<true>;
using SocksServerDirectedTest = SocksServerQueueTest<false>;

TEST_F(SocksServerIOCPTest, ThreadLifetimeIsRefusedWithNotSupported) {
    m_Settings.m_EnableThreadLifetime = true;
    CServer server;
    EXPECT_FALSE(server.Start(Shared(m_Settings)));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(server.Messages(),
              std::vector<std::string>{"CSocksServer::ListenSocketFunction, Failed in call to "
                                       "m_ThreadPool.SetMaxThreadClientLifetime, Error:50"});
    EXPECT_LT(ConnectTo(m_Settings.m_Port).Get(), 0);  // never got as far as listening
}

TEST_F(SocksServerDirectedTest, ThreadLifetimeStartsOnTheDirectedQueue) {
    m_Settings.m_EnableThreadLifetime = true;
    CServer server;
    EXPECT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_TRUE(server.Messages().empty());
}

TEST_F(SocksServerDirectedTest, EmptyPoolFailsToCreateTheThreadPool) {
    m_Settings.m_ThreadPoolSize = 0;
    CServer server;
    EXPECT_FALSE(server.Start(Shared(m_Settings)));
    const DWORD dwError = GetLastError();
    EXPECT_NE(dwError, 0u);
    EXPECT_EQ(server.Messages(),
              std::vector<std::string>{
                  "CSocksServer::ListenSocketFunction, Failed to create thread pool, Error:" +
                  std::to_string(dwError)});
}

// The smallest soft limit of descriptors that leaves nFree numbers free.
rlim_t LimitLeaving(int nFree) {
    constexpr int MOST = 1 << 20;
    int nSeen = 0;
    for (int fd = 0; fd < MOST; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            if (nSeen == nFree) {
                return static_cast<rlim_t>(fd);
            }
            ++nSeen;
        }
    }
    return MOST;
}

// Every thread is made with the descriptor its waits need: with three left,
// the listener's thread and two workers' get one, and the third worker can't
// be made. Its line comes before the pool's own, after the warning that the
// limit is below what the pool may need.
TEST_F(SocksServerDirectedTest, AWorkerThatGetsNoDescriptorIsNamedBeforeThePoolFails) {
#ifdef VARNEL_SANITIZE_ADDRESS
    GTEST_SKIP() << "the undefined behaviour sanitizer needs descriptors of its own to check "
                    "an object's type";
#endif
    m_Settings.m_ThreadPoolSize = 5;
    CServer server;
    CEvent warm;
    ASSERT_EQ(WaitForSingleObject(warm, 1), WAIT_TIMEOUT);  // this thread's waits are ready
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = LimitLeaving(3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool bStarted = server.Start(Shared(m_Settings));
    const DWORD dwError = GetLastError();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(bStarted);
    EXPECT_EQ(dwError, static_cast<DWORD>(EMFILE));
    const std::vector<std::string> messages = server.Messages();
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with("Descriptor limit " + std::to_string(lowered.rlim_cur) +
                                        " is below the "))
        << messages[0];
    // Three descriptors are left for the workers' two each; a sanitizer's
    // runtime may take some of them meanwhile, so an earlier worker may fail.
    const std::string sFailed = "Failed to start worker ";
    const std::string sReason =
        " of 5: Too many open files; raise the descriptor limit or lower ThreadPoolSize";
    EXPECT_TRUE(messages[1] == sFailed + "3" + sReason || messages[1] == sFailed + "2" + sReason ||
                messages[1] == sFailed + "1" + sReason)
        << messages[1];
    EXPECT_EQ(messages[2],
              "CSocksServer::ListenSocketFunction, Failed to create thread pool, Error:" +
                  std::to_string(EMFILE));
}

TEST_F(SocksServerIOCPTest, EmptyPoolStartsWithoutWorkers) {
    m_Settings.m_ThreadPoolSize = 0;
    CServer server;
    EXPECT_TRUE(server.Start(Shared(m_Settings)));
    EXPECT_FALSE(server.WorkersStarted());
}

// The listener takes the next connection once the queue has room again.
TEST_F(SocksServerDirectedTest, ListenerWaitsForRoomThenPostsInOrder) {
    CServedLog::Instance().Reset(false);
    m_Settings.m_ThreadPoolSize = 1;
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    std::vector<CTestFd> clients;
    std::vector<uint16_t> expected;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(ConnectTo(m_Settings.m_Port));
        ASSERT_GE(clients.back().Get(), 0);
        expected.push_back(LocalPort(clients.back()));
        ASSERT_TRUE(CServedLog::Instance().WaitForCount(expected.size()));
    }
    EXPECT_EQ(CServedLog::Instance().Ports(), expected);
}

TEST_F(SocksServerDirectedTest, FailedAcceptIsReportedAndTheNextConnectionServed) {
#ifdef VARNEL_SANITIZE_ADDRESS
    GTEST_SKIP() << "the undefined behaviour sanitizer needs descriptors of its own to check "
                    "an object's type";
#endif
    CServer server;
    ASSERT_TRUE(server.Start(Shared(m_Settings)));
    // Once one connection is served the listener has made what its waits need.
    CTestFd first = ConnectTo(m_Settings.m_Port);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(1));
    // Its worker closes it after recording it; a descriptor freed after the
    // limit is lowered would let the accept succeed.
    ASSERT_TRUE(ClosedByServer(first));
    CTestFd client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_Settings.m_Port);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int nConnect =
        connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const bool bReported = server.WaitForMessage(
        "CSocksServer::ListenSocketFunction, An error occurred accepting a client connection, "
        "Error:" +
        std::to_string(EMFILE));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(nConnect, 0);
    EXPECT_TRUE(bReported);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(2));
    EXPECT_EQ(CServedLog::Instance().Ports()[1], LocalPort(client));
    CTestFd next = ConnectTo(m_Settings.m_Port);
    ASSERT_TRUE(CServedLog::Instance().WaitForCount(3));
    EXPECT_EQ(CServedLog::Instance().Ports()[2], LocalPort(next));
}

}  // namespace
