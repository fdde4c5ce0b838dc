// Binding and connecting from text: wildcard and named bind addresses, every
// resolved destination tried in turn, the onward bind address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket/CAddressList.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"
#include "test_descriptors.h"
#include "test_socket_pair.h"
#include "tests/CStopwatch.h"
#include "tests/CUnansweredPort.h"

namespace {

// Limits the loops that look for a usable port. A number that was free when it was picked can be
// taken by another process before it is bound, so one try is not enough.
constexpr int PORT_ATTEMPTS = 20;

// A label longer than 63 bytes is refused by the resolver itself, so no
// query leaves the machine.
const std::string UNRESOLVABLE = std::string(70, 'x') + ".invalid";

// Takes the port in host order and stores it in network order. Flow label and scope stay zero from
// the initialiser.
sockaddr_in6 Ipv6Loopback(unsigned nPort) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(nPort));
    address.sin6_addr = in6addr_loopback;
    return address;
}

// A port that no socket uses on the wildcard address of the family now.
unsigned UnusedPort(int nFamily) {
    CWSocket probe;
    // Port 0 lets the kernel choose. The probe closes on return, so the number is not held for the
    // caller, who must be ready to find it taken.
    probe.CreateBound(0, SOCK_STREAM, nFamily);
    return LocalPort(probe.GetHandle());
}

// Holds one port on 127.0.0.1 and [::1] without listening, so that a
// connection to either is refused; a listener may be added on 127.0.0.1.
struct CReservedPort {
    explicit CReservedPort(bool bListenOnIpv4) {
        for (int nAttempt = 0; nAttempt < PORT_ATTEMPTS && m_nPort == 0; ++nAttempt) {
            auto pIpv4 = std::make_unique<CWSocket>();
            pIpv4->SetLocalBindAddress("127.0.0.1");
            pIpv4->CreateBound(0, SOCK_STREAM, AF_INET);
            const unsigned nPort = LocalPort(pIpv4->GetHandle());
            auto pIpv6 = std::make_unique<CWSocket>();
            pIpv6->Create(SOCK_STREAM, 0, AF_INET6);
            const sockaddr_in6 address = Ipv6Loopback(nPort);
            if (CodeOf([&] {
                    pIpv6->Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
                }) == 0) {
                // Done after both binds have succeeded, so that a round that fails never had a
                // listener.
                if (bListenOnIpv4) {
                    pIpv4->Listen(SOMAXCONN);
                }
                // The sockets live as long as this object, which keeps other programs off the port
                // while a test relies on its being refused.
                m_pIpv4 = std::move(pIpv4);
                m_pIpv6 = std::move(pIpv6);
                m_nPort = nPort;
            }
        }
    }

    unsigned m_nPort = 0;
    std::unique_ptr<CWSocket> m_pIpv4;
    std::unique_ptr<CWSocket> m_pIpv6;
};

// The numeric addresses of a host in resolver order, or an empty list if resolving fails. A null
// host is allowed and stands for loopback.
std::vector<std::string> ResolvedAddresses(const char* pszHost) {
    addrinfo hints{};
    // Without a socket type the resolver would list an address once for each type, and the
    // comparisons with exact lists would fail.
    hints.ai_socktype = SOCK_STREAM;
    CAddressList list;
    std::vector<std::string> addresses;
    if (list.Resolve(pszHost, "1", hints) == 0) {
        for (const addrinfo* p = list.GetFirst(); p != nullptr; p = p->ai_next) {
            char szHost[INET6_ADDRSTRLEN] = {};
            // The address bytes lie at different offsets in the two structures. The cast to a void
            // pointer gives both branches of the conditional a common type.
            const void* pAddress =
                p->ai_family == AF_INET6
                    ? static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr)
                    : &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
            inet_ntop(p->ai_family, pAddress, szHost, sizeof szHost);
            addresses.emplace_back(szHost);
        }
    }
    return addresses;
}

// A host that resolves to ::1 first and 127.0.0.1 next: "localhost" where
// the hosts file says so, else the null host, whose addresses are the
// loopback ones of both families.
const char* HostOfBothLoopbacks() {
    const std::vector<std::string> expected{"::1", "127.0.0.1"};
    return ResolvedAddresses("localhost") == expected ? "localhost" : nullptr;
}

struct CWildcardCase {
    int m_nFamily;
    const char* m_pszAddress;
};

class CreateBoundWildcard : public testing::TestWithParam<CWildcardCase> {};

TEST_P(CreateBoundWildcard, BindsTheFamilysWildcardAndThePort) {
    const CWildcardCase& testCase = GetParam();
    bool bBound = false;
    // Each round probes a new port and binds it again through the call under test. The checks run
    // in the one round that gets its port; if none does, bBound stays false and the test fails at
    // the end.
    for (int nAttempt = 0; nAttempt < PORT_ATTEMPTS && !bBound; ++nAttempt) {
        const unsigned nPort = UnusedPort(testCase.m_nFamily);
        CWSocket socket;
        if (CodeOf([&] { socket.CreateBound(nPort, SOCK_STREAM, testCase.m_nFamily); }) != 0) {
            continue;  // someone else took the port meanwhile
        }
        bBound = true;
        EXPECT_EQ(LocalFamily(socket.GetHandle()), testCase.m_nFamily);
        EXPECT_EQ(LocalAddressText(socket.GetHandle()),
                  std::string(testCase.m_pszAddress) + ":" + std::to_string(nPort));
        EXPECT_TRUE(IsCloseOnExec(socket.GetHandle()));
    }
    EXPECT_TRUE(bBound);
}

INSTANTIATE_TEST_SUITE_P(Families, CreateBoundWildcard,
                         testing::Values(CWildcardCase{AF_INET, "0.0.0.0"},
                                         CWildcardCase{AF_INET6, "::"}),
                         [](const testing::TestParamInfo<CWildcardCase>& info) {
                             return std::string(info.param.m_nFamily == AF_INET ? "IPv4" : "IPv6");
                         });

struct CBindAddressCase {
    const char* m_pszBindAddress;
    // The cases pass the opposite of the bind address's family here, so a socket of the expected
    // family can come from the resolved address alone.
    int m_nFamilyArgument;
    int m_nExpectedFamily;
};

class CreateBoundAddress : public testing::TestWithParam<CBindAddressCase> {};

TEST_P(CreateBoundAddress, TheResolvedAddressDecidesTheFamily) {
    const CBindAddressCase& testCase = GetParam();
    const unsigned nPort = UnusedPort(AF_INET6);
    CWSocket socket;
    socket.SetLocalBindAddress(testCase.m_pszBindAddress);
    socket.CreateBound(nPort, SOCK_STREAM, testCase.m_nFamilyArgument);
    EXPECT_EQ(LocalFamily(socket.GetHandle()), testCase.m_nExpectedFamily);
    EXPECT_EQ(LocalAddressText(socket.GetHandle()),
              std::string(testCase.m_pszBindAddress) + ":" + std::to_string(nPort));
}

INSTANTIATE_TEST_SUITE_P(Addresses, CreateBoundAddress,
                         testing::Values(CBindAddressCase{"127.0.0.1", AF_INET6, AF_INET},
                                         CBindAddressCase{"::1", AF_INET, AF_INET6}),
                         [](const testing::TestParamInfo<CBindAddressCase>& info) {
                             return std::string(info.param.m_nExpectedFamily == AF_INET ? "IPv4"
                                                                                        : "IPv6");
                         });

TEST(CreateBound, AnUnresolvableBindAddressThrowsTheResolverCodeAndCreatesNoSocket) {
    CWSocket socket;
    socket.SetLocalBindAddress(UNRESOLVABLE);
    // The address is already unusable when the resolver refuses it, so the caller has nothing to
    // close afterwards.
    EXPECT_EQ(CodeOf([&] { socket.CreateBound(0, SOCK_STREAM, AF_INET); }), WSAHOST_NOT_FOUND);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

TEST(CreateBound, AFailedBindKeepsTheNewSocketForTheOwnerToClose) {
    CWSocket listener;
    ListenOnLoopback(listener);
    CWSocket socket;
    socket.SetLocalBindAddress("127.0.0.1");
    // Here the failure comes after the socket was made, unlike an unresolvable address. The
    // exception leaves the descriptor in the object, and Close or the destructor still has to
    // release it.
    EXPECT_EQ(
        CodeOf([&] { socket.CreateBound(LocalPort(listener.GetHandle()), SOCK_STREAM, AF_INET); }),
        EADDRINUSE);
    const SOCKET hSocket = socket.GetHandle();
    EXPECT_NE(hSocket, INVALID_SOCKET);
    socket.Close();
    EXPECT_FALSE(IsOpenDescriptor(hSocket));
}

TEST(CreateBound, APortLeftInTimeWaitByTheLastRunCanBeBoundAgain) {
    CLoopbackPair pair;
    const unsigned nPort = LocalPort(pair.m_Listener.GetHandle());
    pair.m_Server.Close();  // the server's side closes first and keeps TIME_WAIT
    char byte;
    // Receiving zero proves that the server's FIN has arrived, so the client is surely the second
    // to close. Without this wait both ends could close at once and the TIME_WAIT state might not
    // lie where the test needs it.
    EXPECT_EQ(pair.m_Client.Receive(&byte, 1, 0), 0);
    pair.m_Client.Close();
    pair.m_Listener.Close();
    CWSocket again;
    again.SetLocalBindAddress("127.0.0.1");
    // Linux answers EADDRINUSE for a port with a connection in TIME_WAIT unless address reuse is
    // allowed, and a restarted server would then have to wait before it could listen.
    EXPECT_EQ(CodeOf([&] { again.CreateBound(nPort, SOCK_STREAM, AF_INET); }), 0);
}

// The onward connect of a served client: every resolved destination tried in
// turn, each attempt made without blocking and waited for together with a
// stop event and a timer.
class CreateConnected : public testing::Test {
  protected:
    // Time-out of the attempts that are meant to expire, and also how long a listener is watched
    // when no connection should come.
    static constexpr DWORD SHORT_MS = 300;
    static constexpr long long PROMPT_MS = 5000;  // generous: far below any system's limit

    // A failed assertion in SetUp keeps the test body from running, so no test goes on with a
    // timer that was not made.
    void SetUp() override { ASSERT_TRUE(m_Timer.Create(true, nullptr, nullptr)); }
    // Resolves and connects inside one CodeOf, so that a resolver failure and a socket failure
    // both come back as a plain number, with 0 for success. AF_UNSPEC lets a host bring candidates
    // of both families.
    int Connect(CWSocket& socket, const char* pszHost, unsigned nPort, DWORD dwTimeout) {
        const std::string sService = std::to_string(nPort);
        return CodeOf([&] {
            CAddressList destinations;
            CWSocket::ResolveDestination(destinations, pszHost, sService.c_str(), SOCK_STREAM,
                                         AF_UNSPEC, 0);
            socket.CreateConnected(destinations, sService.c_str(), SOCK_STREAM, dwTimeout, m_Timer,
                                   m_StopEvent, m_ConnectEvent);
        });
    }

    CWaitableTimer m_Timer;
    CEvent m_StopEvent;
    CEvent m_ConnectEvent;
};

TEST_F(CreateConnected, ConnectsAndLeavesTheSocketNonBlocking) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const unsigned nPort = LocalPort(listener.GetHandle());
    CWSocket socket;
    // Nobody calls Accept here: the kernel completes the connection from the listener's backlog.
    ASSERT_EQ(Connect(socket, "127.0.0.1", nPort, SHORT_MS), 0);
    EXPECT_EQ(PeerAddressText(socket.GetHandle()), "127.0.0.1:" + std::to_string(nPort));
    // Whoever uses the socket afterwards has to expect calls that would block to fail instead of
    // waiting.
    EXPECT_TRUE(IsNonBlocking(socket.GetHandle()));
}

TEST_F(CreateConnected, ARefusedConnectionThrowsItsCodeAndKeepsTheAttemptsSocket) {
    const CReservedPort reserved(false);
    ASSERT_NE(reserved.m_nPort, 0u);
    CWSocket socket;
    // With no time-out set, the refusal itself has to end the wait; a missed one would hang the
    // test.
    EXPECT_EQ(Connect(socket, "127.0.0.1", reserved.m_nPort, INFINITE), WSAECONNREFUSED);
    EXPECT_NE(socket.GetHandle(), INVALID_SOCKET);  // the attempt's socket stays
}

TEST_F(CreateConnected, AnUnresolvableHostThrowsTheResolverCodeAndCreatesNoSocket) {
    CWSocket socket;
    EXPECT_EQ(Connect(socket, UNRESOLVABLE.c_str(), 80, INFINITE), WSAHOST_NOT_FOUND);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

TEST_F(CreateConnected, FirstAddressRefusesSecondAccepts) {
    const char* pszHost = HostOfBothLoopbacks();
    // Guards the premise of the test. With a different order or a missing family, a successful
    // connection would not prove that a second address was tried.
    ASSERT_EQ(ResolvedAddresses(pszHost), (std::vector<std::string>{"::1", "127.0.0.1"}));
    const CReservedPort reserved(true);
    ASSERT_NE(reserved.m_nPort, 0u);
    CWSocket socket;
    ASSERT_EQ(Connect(socket, pszHost, reserved.m_nPort, INFINITE), 0);
    EXPECT_EQ(PeerAddressText(socket.GetHandle()), "127.0.0.1:" + std::to_string(reserved.m_nPort));
}

TEST_F(CreateConnected, EveryAddressRefusing) {
    const CReservedPort reserved(false);
    ASSERT_NE(reserved.m_nPort, 0u);
    CWSocket socket;
    EXPECT_EQ(Connect(socket, HostOfBothLoopbacks(), reserved.m_nPort, INFINITE), WSAECONNREFUSED);
}

// The code of binding an IPv6 address to an IPv4 socket on this platform.
int CodeOfBindingIpv6ToIpv4Socket() {
    // The code is measured on a real socket instead of being written down, so the expectation
    // below follows whatever the system reports.
    CWSocket probe;
    probe.Create(SOCK_STREAM, 0, AF_INET);
    const sockaddr_in6 address = Ipv6Loopback(0);
    return CodeOf([&] { probe.Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address); });
}

TEST_F(CreateConnected, TheLastCandidatesCodeIsThrown) {
    const CReservedPort reserved(false);
    ASSERT_NE(reserved.m_nPort, 0u);
    const int nWrongFamily = CodeOfBindingIpv6ToIpv4Socket();
    ASSERT_NE(nWrongFamily, 0);
    struct {
        const char* m_pszBindAddress;
        int m_nExpected;  // of the last candidate, 127.0.0.1
    } const cases[] = {
        {"127.0.0.2", WSAECONNREFUSED},  // ::1 fails its bind, 127.0.0.1 refuses
        {"::1", nWrongFamily},           // ::1 finds its port taken, 127.0.0.1 cannot bind it
    };
    for (const auto& testCase : cases) {
        // A new socket for each case, so that no bind address or descriptor is carried over from
        // the case before.
        CWSocket socket;
        socket.SetLocalBindAddress(testCase.m_pszBindAddress);
        EXPECT_EQ(Connect(socket, HostOfBothLoopbacks(), reserved.m_nPort, INFINITE),
                  testCase.m_nExpected)
            << testCase.m_pszBindAddress;
    }
}

TEST_F(CreateConnected, AnUnresolvableBindAddressFailsTheCandidate) {
    CWSocket listener;
    ListenOnLoopback(listener);
    CWSocket socket;
    socket.SetLocalBindAddress(UNRESOLVABLE);
    // The destination itself is listening, so the failure can only stem from the bind address.
    EXPECT_EQ(Connect(socket, "127.0.0.1", LocalPort(listener.GetHandle()), INFINITE),
              WSAHOST_NOT_FOUND);
}

TEST_F(CreateConnected, TheOnwardBindAddressTakesTheDestinationsPort) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const std::string sPort = std::to_string(LocalPort(listener.GetHandle()));
    CWSocket onward;
    onward.SetLocalBindAddress("127.0.0.2");
    ASSERT_EQ(Connect(onward, "127.0.0.1", LocalPort(listener.GetHandle()), INFINITE), 0);
    EXPECT_EQ(LocalAddressText(onward.GetHandle()), "127.0.0.2:" + sPort);
    CWSocket accepted;
    sockaddr_storage peer{};
    int nLength = sizeof peer;
    listener.Accept(accepted, reinterpret_cast<sockaddr*>(&peer), &nLength);
    // The same address seen from the other end, which shows that the bind held through the
    // connect.
    EXPECT_EQ(PeerAddressText(accepted.GetHandle()), "127.0.0.2:" + sPort);
}

TEST_F(CreateConnected, AnUnansweredConnectFailsWithTheTimeOutCode) {
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    const CStopwatch watch;
    CWSocket socket;
    EXPECT_EQ(Connect(socket, "127.0.0.1", unanswered.Port(), SHORT_MS), WSAETIMEDOUT);
    // Allows 50 ms for clocks of different grain: with a time-out of 300 ms, anything from 250 ms
    // up to the generous upper limit passes.
    EXPECT_GE(watch.ElapsedMs(), SHORT_MS - 50);
    EXPECT_LT(watch.ElapsedMs(), PROMPT_MS);
}

TEST_F(CreateConnected, TheSocketsDeadlineShortensAWaitWithoutTimeOut) {
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    const CStopwatch watch;
    CWSocket socket;
    // The connect below is given no time-out of its own, so this deadline is what ends the wait.
    // It gives the same code as an expired time-out, and callers cannot tell the two apart by it.
    socket.SetDeadline(CDeadline(SHORT_MS));
    EXPECT_EQ(Connect(socket, "127.0.0.1", unanswered.Port(), INFINITE), WSAETIMEDOUT);
    EXPECT_GE(watch.ElapsedMs(), SHORT_MS - 50);
    EXPECT_LT(watch.ElapsedMs(), PROMPT_MS);
}

// Whenever the stop comes, before the wait or during it, it ends the wait.
TEST_F(CreateConnected, AStopEndsAWaitWithoutTimeOut) {
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    const CStopwatch watch;
    // Started without any synchronisation, so the event may be set before Connect begins to wait
    // or while it does. Both orders have to give WSAEINTR.
    std::thread stopper([this] { m_StopEvent.SetEvent(); });
    CWSocket socket;
    EXPECT_EQ(Connect(socket, "127.0.0.1", unanswered.Port(), INFINITE), WSAEINTR);
    // A thread object destroyed before it is joined ends the program. The check above does not
    // return on failure, so this line is reached either way.
    stopper.join();
    EXPECT_LT(watch.ElapsedMs(), PROMPT_MS);
}

// ::1 does not answer on the port; 127.0.0.1 listens on it.
struct CUnansweredThenListening {
    CUnansweredThenListening() {
        for (int nAttempt = 0; nAttempt < PORT_ATTEMPTS && m_nPort == 0; ++nAttempt) {
            auto pUnanswered = std::make_unique<CUnansweredPort>(AF_INET6);
            auto pListener = std::make_unique<CWSocket>();
            pListener->SetLocalBindAddress("127.0.0.1");
            // Port 0 has to be ruled out first: CreateBound would take it as a request for any
            // free port, and the two sides would not share a number.
            if (pUnanswered->Port() != 0 && CodeOf([&] {
                                                pListener->CreateBound(pUnanswered->Port(),
                                                                       SOCK_STREAM, AF_INET);
                                                // Listening is part of the attempt, so a failure
                                                // here leads to another round just as a failed bind
                                                // does.
                                                pListener->Listen(SOMAXCONN);
                                            }) == 0) {
                m_nPort = pUnanswered->Port();
                m_pUnanswered = std::move(pUnanswered);
                m_pListener = std::move(pListener);
            }
        }
    }

    unsigned m_nPort = 0;
    std::unique_ptr<CUnansweredPort> m_pUnanswered;
    std::unique_ptr<CWSocket> m_pListener;
};

TEST_F(CreateConnected, AnAddressThatTimesOutIsFollowedByTheNext) {
    const char* pszHost = HostOfBothLoopbacks();
    ASSERT_EQ(ResolvedAddresses(pszHost), (std::vector<std::string>{"::1", "127.0.0.1"}));
    const CUnansweredThenListening ports;
    ASSERT_NE(ports.m_nPort, 0u);
    CWSocket socket;
    // The attempt at ::1 uses up its 300 ms without an answer. That must count as the failure of
    // one candidate, not of the whole call.
    ASSERT_EQ(Connect(socket, pszHost, ports.m_nPort, SHORT_MS), 0);
    EXPECT_EQ(PeerAddressText(socket.GetHandle()), "127.0.0.1:" + std::to_string(ports.m_nPort));
}

TEST_F(CreateConnected, AStopTriesNoFurtherAddress) {
    const char* pszHost = HostOfBothLoopbacks();
    ASSERT_EQ(ResolvedAddresses(pszHost), (std::vector<std::string>{"::1", "127.0.0.1"}));
    const CUnansweredThenListening ports;
    ASSERT_NE(ports.m_nPort, 0u);
    m_StopEvent.SetEvent();
    CWSocket socket;
    EXPECT_EQ(Connect(socket, pszHost, ports.m_nPort, INFINITE), WSAEINTR);
    // A connection waiting to be accepted makes a listener readable, so silence shows that the
    // second address was not tried.
    EXPECT_FALSE(WaitReadable(*ports.m_pListener, SHORT_MS));  // no connection came
}

TEST(BindLocal, WithoutABindAddressLeavesTheSocketUnbound) {
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    // An unknown service name would make the resolver fail and throw, which would fail the test.
    // Getting past this line shows that the name was not looked at.
    socket.BindLocal("no-such-service");  // not even resolved
    EXPECT_EQ(LocalAddressText(socket.GetHandle()), "0.0.0.0:0");
}

TEST(BindLocal, BindsTheBindAddressWithTheGivenService) {
    const unsigned nPort = UnusedPort(AF_INET);
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    socket.SetLocalBindAddress("127.0.0.1");
    socket.BindLocal(std::to_string(nPort).c_str());
    EXPECT_EQ(LocalAddressText(socket.GetHandle()), "127.0.0.1:" + std::to_string(nPort));
}

TEST(BindLocal, AnUnknownServiceThrowsTheResolverCode) {
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    socket.SetLocalBindAddress("127.0.0.1");
    // The same name as in the test without a bind address, where it does no harm; with one set it
    // has to be resolved.
    EXPECT_EQ(CodeOf([&] { socket.BindLocal("no-such-service"); }), EAI_SERVICE);
}

// An address literal with a port, as the resolver gives it.
struct CLiteral {
    // The numeric-host flag keeps the resolver from looking up names, and the socket type keeps
    // the list to one entry per address. The constructor does not throw: m_nResult is 0 on
    // success.
    CLiteral(const char* pszAddress, const char* pszService, int nType = SOCK_STREAM) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = nType;
        m_nResult = m_List.Resolve(pszAddress, pszService, hints);
    }
    // Reads the first entry, so this and the two methods below need a resolve that succeeded. The
    // pointer leads into m_List and must not be used after this object is gone.
    const sockaddr* Address() const { return m_List.GetFirst()->ai_addr; }
    int Length() const { return static_cast<int>(m_List.GetFirst()->ai_addrlen); }
    int Family() const { return m_List.GetFirst()->ai_family; }

    CAddressList m_List;
    int m_nResult;
};

// A test name from an address literal: its letters and digits.
std::string LiteralName(const char* pszAddress) {
    std::string sName;
    for (const char* p = pszAddress; *p != '\0'; ++p) {
        sName += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    }
    return sName;
}

struct CUnspecifiedCase {
    const char* m_pszAddress;
    // True if the connect must fail with WSAEADDRNOTAVAIL. False accepts any other outcome,
    // success included.
    bool m_bRefused;
};

class ConnectToUnspecified : public testing::TestWithParam<CUnspecifiedCase> {};

// The socket is tied to loopback and does not block, so that even where
// the rule failed no packet could leave the machine and nothing would wait.
TEST_P(ConnectToUnspecified, FailsWithAddressNotAvailableBeforeAnyPacket) {
    const CLiteral destination(GetParam().m_pszAddress, "9");
    ASSERT_EQ(destination.m_nResult, 0);
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, destination.Family());
#ifdef SO_BINDTODEVICE
    // The length of 3 counts the terminating zero of "lo".
    ASSERT_EQ(setsockopt(socket.GetHandle(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
#endif
    CEvent event;
    // Called for its side effect: selecting events switches the socket to non-blocking, so the
    // connect below returns at once. The event is not waited for.
    ASSERT_NE(WSAEventSelect(socket.GetHandle(), event, FD_READ), SOCKET_ERROR);
    const int nCode = CodeOf([&] { socket.Connect(destination.Address(), destination.Length()); });
    EXPECT_EQ(nCode == WSAEADDRNOTAVAIL, GetParam().m_bRefused) << nCode;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConnectToUnspecified,
    testing::Values(CUnspecifiedCase{"0.0.0.0", true}, CUnspecifiedCase{"0.0.0.1", true},
                    CUnspecifiedCase{"0.255.255.255", true}, CUnspecifiedCase{"::", true},
                    CUnspecifiedCase{"::ffff:0.0.0.0", true},
                    CUnspecifiedCase{"::ffff:0.1.2.3", true}, CUnspecifiedCase{"1.0.0.0", false},
                    CUnspecifiedCase{"::ffff:1.0.0.0", false}, CUnspecifiedCase{"::1", false}),
    [](const auto& info) { return LiteralName(info.param.m_pszAddress); });

TEST(Connect, ToTheUnspecifiedAddressReachesNoLocalListener) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const CLiteral destination("0.0.0.0", std::to_string(LocalPort(listener.GetHandle())).c_str());
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    EXPECT_EQ(CodeOf([&] { socket.Connect(destination.Address(), destination.Length()); }),
              WSAEADDRNOTAVAIL);
}

struct CLocalCase {
    const char* m_pszAddress;
    bool m_bLocal;
};

class IsLocalAddress : public testing::TestWithParam<CLocalCase> {};

TEST_P(IsLocalAddress, WhenASocketCanBeBoundToIt) {
    // Port 0 leaves the choice of port to the system, so the answer depends on the address alone.
    const CLiteral address(GetParam().m_pszAddress, "0");
    ASSERT_EQ(address.m_nResult, 0);
    EXPECT_EQ(CWSocket::IsLocalAddress(address.Address(), address.Length()), GetParam().m_bLocal);
}

INSTANTIATE_TEST_SUITE_P(Addresses, IsLocalAddress,
                         testing::Values(CLocalCase{"127.0.0.1", true},
                                         CLocalCase{"127.0.0.2", true}, CLocalCase{"::1", true},
                                         CLocalCase{"192.0.2.1", false},
                                         CLocalCase{"0.0.0.1", false},
                                         CLocalCase{"2001:db8::1", false}),
                         [](const auto& info) { return LiteralName(info.param.m_pszAddress); });

TEST(IsLocalAddressPort, APortInUseDoesNotMatter) {
    CWSocket user;
    user.Create(SOCK_DGRAM, 0, AF_INET);
    const CLiteral any("127.0.0.1", "0", SOCK_DGRAM);
    // Bound with port 0, so the system picks the port; its number is then read back to build an
    // address whose port is known to be in use.
    user.Bind(any.Address(), any.Length());
    const CLiteral taken("127.0.0.1", std::to_string(LocalPort(user.GetHandle())).c_str());
    EXPECT_TRUE(CWSocket::IsLocalAddress(taken.Address(), taken.Length()));
}

TEST(AddressList, CopyIfKeepsTheChosenEntriesInOrderApartFromTheSource) {
    const char* pszHost = HostOfBothLoopbacks();
    // Declared outside the block so that it outlives the resolved list. An entry that still
    // pointed into the source would be dangling by the time it is read below.
    CAddressList copy;
    {
        CAddressList resolved;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ASSERT_EQ(resolved.Resolve(pszHost, "443", hints), 0);
        copy.CopyIf(resolved, [](const addrinfo& entry) { return entry.ai_family == AF_INET; });
        CAddressList all;
        all.CopyIf(resolved, [](const addrinfo&) { return true; });
        std::vector<int> families;
        for (const addrinfo* p = all.GetFirst(); p != nullptr; p = p->ai_next) {
            families.push_back(p->ai_family);
        }
        // IPv6 comes first as in the resolved list. The order matters because connecting tries the
        // candidates in list order.
        EXPECT_EQ(families, (std::vector<int>{AF_INET6, AF_INET}));
    }
    const addrinfo* pFirst = copy.GetFirst();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst->ai_next, nullptr);
    EXPECT_EQ(pFirst->ai_socktype, SOCK_STREAM);
    // Checked with an assertion before the cast, since the address may be read as a sockaddr_in
    // only if it has that size.
    ASSERT_EQ(pFirst->ai_addrlen, sizeof(sockaddr_in));
    const auto* pAddress = reinterpret_cast<const sockaddr_in*>(pFirst->ai_addr);
    EXPECT_EQ(ntohl(pAddress->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(pAddress->sin_port), 443);
    // Source and target are the same list here, so the old entries must not be released before
    // they have been read. Choosing none leaves an empty list, whose first entry is null.
    copy.CopyIf(copy, [](const addrinfo&) { return false; });
    EXPECT_EQ(copy.GetFirst(), nullptr);
}

}  // namespace
