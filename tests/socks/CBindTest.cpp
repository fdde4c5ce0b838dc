// BIND on the wire, with Bind on: the two replies, the listening address,
// who may connect, and the ends of the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/io/FormatText.h"
#include "tests/socks/CClientHarness.h"

namespace {

// The address is kept as text so that it can be compared with the strings of the test tables and
// handed back to inet_pton when ConnectFrom dials it. The port is in host byte order.
struct CEndpoint {
    int nFamily = AF_INET;
    std::string sAddress;  // as inet_ntop writes it
    uint16_t nPort = 0;
};

// The address and port that a reply names: SOCKS 5 ATYP 1 or 4, or SOCKS 4.
CEndpoint ReplyEndpoint(const Bytes& reply, bool bSocks5) {
    CEndpoint endpoint;
    char szText[INET6_ADDRSTRLEN] = {};
    // In both versions the address starts at byte 4: SOCKS 5 puts version, REP, a reserved byte
    // and ATYP before it, SOCKS 4 a zero byte, CD and the two port bytes.
    size_t nAddress = 4;
    size_t nAt = 4;
    if (!bSocks5) {
        // SOCKS 4 sends the port ahead of the address, high byte first: bytes 2 and 3 of 0x1F 0x90
        // give 8080.
        endpoint.nPort = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
    } else if (reply[3] == 4) {
        endpoint.nFamily = AF_INET6;
        nAddress = 16;
    }
    inet_ntop(endpoint.nFamily, reply.data() + nAt, szText, sizeof szText);
    endpoint.sAddress = szText;
    if (bSocks5) {
        // In SOCKS 5 the port follows the address, so it sits at bytes 8 and 9 after an IPv4
        // address and at bytes 20 and 21 after an IPv6 one.
        endpoint.nPort =
            static_cast<uint16_t>((reply[nAt + nAddress] << 8) | reply[nAt + nAddress + 1]);
    }
    return endpoint;
}

// A connection from pszSource (of to's family) to the endpoint, or -1.
int ConnectFrom(const char* pszSource, const CEndpoint& to) {
    const int fd = socket(to.nFamily, SOCK_STREAM, 0);
    // The larger IPv6 structure serves as storage for both families. Zeroing it leaves the source
    // port at 0, so the system picks a free one at the bind.
    sockaddr_in6 from{};
    sockaddr_in6 target{};
    socklen_t nLength = sizeof(sockaddr_in6);
    if (to.nFamily == AF_INET) {
        auto& from4 = reinterpret_cast<sockaddr_in&>(from);
        auto& target4 = reinterpret_cast<sockaddr_in&>(target);
        from4.sin_family = target4.sin_family = AF_INET;
        inet_pton(AF_INET, pszSource, &from4.sin_addr);
        inet_pton(AF_INET, to.sAddress.c_str(), &target4.sin_addr);
        target4.sin_port = htons(to.nPort);
        nLength = sizeof(sockaddr_in);
    } else {
        from.sin6_family = target.sin6_family = AF_INET6;
        inet_pton(AF_INET6, pszSource, &from.sin6_addr);
        inet_pton(AF_INET6, to.sAddress.c_str(), &target.sin6_addr);
        target.sin6_port = htons(to.nPort);
    }
    // Binding before connecting fixes the source address, which is what the server compares with
    // the peer named in the request. The -1 on failure also lets tests show that a BIND port no
    // longer accepts anyone.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), nLength) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), nLength) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Works for IPv4 sockets too, because the port occupies bytes 2 and 3 of both address structures.
uint16_t LocalPortOf(int fd) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength);
    return ntohs(address.sin6_port);
}

// Tries a bind to ::1 and not just the creation of a socket, since a machine can support IPv6
// without having that address configured.
bool HasIPv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bBound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bBound;
}

const Bytes kLoopback = {127, 0, 0, 1};

// A test first adjusts m_Settings, then calls RequestBind, which starts the serving, and reads the
// listening port out of the first reply with Granted. It connects a peer to that port and calls
// ReceiveReply again for the second reply, which comes on the same client connection.
class BindTest : public ::testing::Test {
  protected:
    BindTest() {
        m_Harness.m_Settings.m_Bind = true;
        m_Harness.m_Settings.m_Socks4a = true;       // a 4a name may name the peer too
        m_Harness.m_Settings.m_ReadTimeout = 60000;  // only the events under test end a wait
    }

    // The request for the destination (SOCKS 5: ATYP and DST.ADDR; SOCKS 4:
    // DSTIP) and its first reply.
    Bytes RequestBind(bool bSocks5, const Bytes& destination, uint16_t nPort = 21) {
        // ReceiveReply and Granted decode by this version, so it has to be set before the first
        // reply is read.
        m_bSocks5 = bSocks5;
        m_Harness.Serve();
        // Network byte order: the default port 21 becomes the bytes 0, 21.
        const Bytes port = {static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
        if (bSocks5) {
            // The greeting offers one method, 0 for no authentication, and the server has to pick
            // it before the request may follow.
            EXPECT_TRUE(m_Harness.m_Client.Send({5, 1, 0}));
            EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 0}));
            EXPECT_TRUE(m_Harness.m_Client.Send(Bytes{5, 2, 0} + destination + port));
        } else {
            // SOCKS 4 wants the port before the address. The closing zero ends the empty user id,
            // or the host name when the destination already carries a 4a name.
            EXPECT_TRUE(m_Harness.m_Client.Send(Bytes{4, 2} + port + destination + Bytes{0}));
        }
        return ReceiveReply();
    }
    Bytes ReceiveReply(int nTimeoutMs = 5000) {
        if (!m_bSocks5) {
            return m_Harness.m_Client.Receive(8, nTimeoutMs);
        }
        // The first four bytes include ATYP, which decides how much is left: 16 + 2 = 18 bytes for
        // IPv6, otherwise 4 + 2 = 6. A shorter first read is returned as it is, so the caller sees
        // the missing reply.
        Bytes reply = m_Harness.m_Client.Receive(4, nTimeoutMs);
        if (reply.size() == 4) {
            reply = reply + m_Harness.m_Client.Receive(reply[3] == 4 ? 18 : 6, nTimeoutMs);
        }
        return reply;
    }
    // The BIND port of a first reply that granted it.
    CEndpoint Granted(const Bytes& reply) {
        if (reply.size() < 8) {
            // A fatal assertion cannot be used in a function that returns a value, so this records
            // the failure and returns an endpoint with port 0.
            ADD_FAILURE() << "no reply";
            return {};
        }
        // Success is REP 0 in SOCKS 5 and CD 90 in SOCKS 4.
        EXPECT_EQ(reply[1], m_bSocks5 ? 0 : 90);
        return ReplyEndpoint(reply, m_bSocks5);
    }
    uint16_t ClientPort() const { return LocalPortOf(m_Harness.m_Client.Fd()); }
    std::vector<std::string> Messages() { return m_Harness.m_Sink.Messages(); }

    CClientHarness m_Harness;
    bool m_bSocks5 = true;
};

// The destination is written as RequestBind expects it: with its ATYP, and a length byte for a
// name, in SOCKS 5, but as bare address bytes in SOCKS 4.
struct ReplyCase {
    const char* pszName;
    bool bSocks5;
    Bytes destination;
    const char* pszConnectBindAddress;
    const char* pszPeer;       // where the peer connects from
    const char* pszListening;  // the address of the first reply
};

class BindReplyTest : public BindTest, public ::testing::WithParamInterface<ReplyCase> {};

// The first reply names a port that takes the connection, the second the
// peer's own address and port; then data flows both ways.
TEST_P(BindReplyTest, NamesTheListeningSocketThenThePeer) {
    const ReplyCase& c = GetParam();
    if (std::string(c.pszPeer) == "::1" && !HasIPv6Loopback()) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    m_Harness.m_Settings.m_ConnectBindAddress = c.pszConnectBindAddress;
    const CEndpoint listening = Granted(RequestBind(c.bSocks5, c.destination));
    EXPECT_EQ(listening.sAddress, c.pszListening);
    ASSERT_NE(listening.nPort, 0);
    m_Harness.m_Onward.Reset(ConnectFrom(c.pszPeer, listening));
    ASSERT_GE(m_Harness.m_Onward.Fd(), 0);
    const CEndpoint peer = Granted(ReceiveReply());
    EXPECT_EQ(peer.sAddress, c.pszPeer);
    // The system chose the peer's source port, so it is read back from the peer's own socket to
    // check the second reply.
    EXPECT_EQ(peer.nPort, LocalPortOf(m_Harness.m_Onward.Fd()));
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("from the peer")));
    EXPECT_EQ(m_Harness.m_Client.Receive(13), BytesOf("from the peer"));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("from the client")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(15), BytesOf("from the client"));
    m_Harness.m_Client.Close();
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    // The messages are read only after the worker has ended, so that the count of two is final.
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    const std::string sVersion = c.bSocks5 ? "SOCKS5" : "SOCKS4";
    // rfind with position 0 tests for a prefix; the ports that follow differ from run to run.
    EXPECT_EQ(messages[0].rfind("Listening " + sVersion + " BIND: 127.0.0.1:", 0), 0u);
    EXPECT_EQ(messages[1].rfind("Taking " + sVersion + " BIND: 127.0.0.1:", 0), 0u);
}

// ATYP 4 followed by the 16 bytes of ::1.
const Bytes kIPv6Loopback = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Requests, BindReplyTest,
    ::testing::Values(
        ReplyCase{"Socks5IPv4", true, Bytes{1} + kLoopback, "", "127.0.0.1", "127.0.0.1"},
        ReplyCase{"Socks5IPv6", true, kIPv6Loopback, "", "::1", "::1"},
        ReplyCase{"Socks5Name", true, Bytes{3, 9} + BytesOf("127.0.0.1"), "", "127.0.0.1",
                  "127.0.0.1"},
        // Anyone may connect, to the address the client reached.
        ReplyCase{"Socks5AnyPeer", true, {1, 0, 0, 0, 0}, "", "127.0.0.2", "127.0.0.1"},
        ReplyCase{"Socks5BindAddress", true, Bytes{1} + kLoopback, "127.0.0.3", "127.0.0.1",
                  "127.0.0.3"},
        // A wildcard is no address to call back to.
        ReplyCase{"Socks5WildcardBindAddress", true, Bytes{1} + kLoopback, "0.0.0.0", "127.0.0.1",
                  "127.0.0.1"},
        ReplyCase{"Socks4", false, kLoopback, "", "127.0.0.1", "127.0.0.1"},
        ReplyCase{"Socks4AnyPeer", false, {0, 0, 0, 0}, "", "127.0.0.5", "127.0.0.1"},
        // DSTIP 0.0.0.1, an empty user id, and the name, whose zero byte ends the request.
        ReplyCase{"Socks4aName", false, Bytes{0, 0, 0, 1, 0} + BytesOf("127.0.0.1"), "",
                  "127.0.0.1", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A connection from another address is closed at once, and the expected
// peer still gets through; its port is not looked at.
TEST_F(BindTest, AStrangerIsClosedAtOnceAndTheWaitGoesOn) {
    const CEndpoint listening = Granted(RequestBind(true, Bytes{1} + kLoopback));
    CTestPeer stranger(ConnectFrom("127.0.0.2", listening));
    ASSERT_GE(stranger.Fd(), 0);
    EXPECT_TRUE(stranger.WaitClosed(2000));
    // The stranger must not use up the second reply: the client hears nothing until the expected
    // peer connects.
    EXPECT_FALSE(m_Harness.m_Client.WaitReadable(200));
    m_Harness.m_Onward.Reset(ConnectFrom("127.0.0.1", listening));
    ASSERT_GE(m_Harness.m_Onward.Fd(), 0);
    // at() throws on an empty or cut-off reply, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(ReceiveReply().at(1), 0);
    const std::string sClient = "127.0.0.1:" + std::to_string(ClientPort());
    const std::string sListening = "127.0.0.1:" + std::to_string(listening.nPort);
    // The worker has not been joined here, so the comparison relies on the "Taking" line being
    // recorded by the time the second reply arrives.
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{
                  "Listening SOCKS5 BIND: " + sClient + " - " + sListening + " for 127.0.0.1",
                  "Turning away SOCKS5 BIND: " + sClient + " - 127.0.0.2:" +
                      std::to_string(LocalPortOf(stranger.Fd())) + " for 127.0.0.1",
                  "Taking SOCKS5 BIND: " + sClient + " - 127.0.0.1:" +
                      std::to_string(LocalPortOf(m_Harness.m_Onward.Fd())) + " for 127.0.0.1"}));
}

// The wait ends with REP 1 or CD 91 and frees the worker; the port is
// closed.
struct WaitEndCase {
    const char* pszName;
    bool bSocks5;
    // 0 in the cases ended by a stop, which also skips the check of the least waiting time. Other
    // values must be at least 50, as the test subtracts 50 from this unsigned number.
    uint32_t nConnectTimeout;
    bool bStop;  // else the connect time-out or the client's close ends it
    // Empty when the end of the wait is not reported; then the "Listening" line is the only
    // message.
    const char* pszMessage;
};

class BindWaitEndTest : public BindTest, public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(BindWaitEndTest, AnswersFailureAndClosesThePort) {
    const WaitEndCase& c = GetParam();
    m_Harness.m_Settings.m_ConnectTimeout = c.nConnectTimeout;
    const CEndpoint listening =
        Granted(RequestBind(c.bSocks5, c.bSocks5 ? Bytes{1} + kLoopback : kLoopback));
    // Started after the first reply, when the server's wait may already be running. Hence the
    // slack of 50 ms below: a time-out of 300 passes from 250 ms on.
    const CStopwatch watch;
    if (c.bStop) {
        m_Harness.Client().RequestStop();
    }
    // A failure reply keeps its full length with address and port zeroed: ten bytes in SOCKS 5,
    // eight in SOCKS 4.
    EXPECT_EQ(ReceiveReply(),
              c.bSocks5 ? (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}) : (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    if (c.nConnectTimeout != 0) {
        EXPECT_GE(watch.ElapsedMs(), c.nConnectTimeout - 50);
    }
    EXPECT_LT(watch.ElapsedMs(), 3000);
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    // Tried only after the worker has ended, so a refused connection shows that the listening
    // socket went with it.
    EXPECT_LT(ConnectFrom("127.0.0.1", listening), 0);
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), c.pszMessage[0] != '\0' ? 2u : 1u);
    if (messages.size() == 2) {
        EXPECT_EQ(messages[1], c.pszMessage);
    }
}

// The remote port 21 in the messages is the default port of RequestBind.
INSTANTIATE_TEST_SUITE_P(
    Ends, BindWaitEndTest,
    ::testing::Values(WaitEndCase{"Socks5ConnectTimeout", true, 300, false,
                                  "CSocksClient::ServeBind, No connection to the BIND port "
                                  "within the connect timeout, client:127.0.0.1, remote "
                                  "host:127.0.0.1:21"},
                      WaitEndCase{"Socks4ConnectTimeout", false, 300, false,
                                  "CSocksClient::ServeBind, No connection to the BIND port "
                                  "within the connect timeout, client:127.0.0.1, remote "
                                  "host:127.0.0.1:21"},
                      WaitEndCase{"Socks5Stop", true, 0, true, ""},
                      WaitEndCase{"Socks4Stop", false, 0, true, ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(BindTest, TheClientsCloseEndsTheWait) {
    const CEndpoint listening = Granted(RequestBind(true, Bytes{1} + kLoopback));
    m_Harness.m_Client.Close();
    // Far below the read time-out of 60 seconds set by the fixture, so it is the close that ends
    // the wait.
    ASSERT_TRUE(m_Harness.JoinWithin(2000));
    EXPECT_LT(ConnectFrom("127.0.0.1", listening), 0);
    // Only the "Listening" line: a client that leaves is not reported as an error.
    EXPECT_EQ(Messages().size(), 1u);
}

// What the client sends before the second reply is not lost, and a close
// after it is still seen.
TEST_F(BindTest, BytesSentDuringTheWaitReachThePeerFirst) {
    const CEndpoint listening = Granted(RequestBind(true, Bytes{1} + kLoopback));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("early")));
    m_Harness.m_Onward.Reset(ConnectFrom("127.0.0.1", listening));
    ASSERT_GE(m_Harness.m_Onward.Fd(), 0);
    EXPECT_EQ(ReceiveReply().at(1), 0);
    // The bytes were sent before the peer existed, so they have to be kept and passed on once it
    // is connected.
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("early"));
}

// The unread bytes lie ahead of the end of the stream and keep the socket readable, so the close
// has to be noticed behind them.
TEST_F(BindTest, AClientThatSendsAndClosesStillEndsTheWait) {
    Granted(RequestBind(true, Bytes{1} + kLoopback));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("early")));
    m_Harness.m_Client.Close();
    EXPECT_TRUE(m_Harness.JoinWithin(2000));
}

struct RefusedPeerCase {
    const char* pszName;
    bool bSocks5;
    Bytes reply;
};

class BindRefusedPeerTest : public BindTest,
                            public ::testing::WithParamInterface<RefusedPeerCase> {};

// A peer the rules would turn away at its call is refused at once, as a
// CONNECT to it is, and no port is opened.
TEST_P(BindRefusedPeerTest, GetsTheRefusalAtOnce) {
    const RefusedPeerCase& c = GetParam();
    std::string sBad;
    ASSERT_TRUE(m_Harness.m_Settings.m_DenyDestinations.Parse("127.0.0.0/8", true, sBad));
    m_Harness.m_Settings.m_ConnectTimeout = 60000;
    EXPECT_EQ(RequestBind(c.bSocks5, c.bSocks5 ? Bytes{1} + kLoopback : kLoopback), c.reply);
    ASSERT_TRUE(m_Harness.JoinWithin(3000));
    EXPECT_EQ(Messages().back(),
              "CSocksClient::ServeBind, Refusing a peer not allowed by the destination rules, "
              "client:127.0.0.1, remote host:127.0.0.1:21");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BindRefusedPeerTest,
    ::testing::Values(RefusedPeerCase{"Socks5", true, Bytes{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}},
                      RefusedPeerCase{"Socks4", false, Bytes{0, 91, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A SOCKS 4 reply has room for an IPv4 address only.
TEST_F(BindTest, Socks4WithAnIPv6BindAddressIsRefusedWithCD91) {
    if (!HasIPv6Loopback()) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    m_Harness.m_Settings.m_ConnectBindAddress = "::1";
    // The refusal is the first reply itself, so it is compared directly and not passed to Granted,
    // which expects success.
    EXPECT_EQ(RequestBind(false, kLoopback), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    // No "Listening" line comes before the error, since no port was ever opened.
    EXPECT_EQ(Messages(), (std::vector<std::string>{FormatText(
                              "CSocksClient::ServeBind, Failed to open a listening socket for "
                              "BIND, error:%d, client:127.0.0.1, remote host:127.0.0.1:21",
                              WSAEAFNOSUPPORT)}));
}

}  // namespace
