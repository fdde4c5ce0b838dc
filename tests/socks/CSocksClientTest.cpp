#include <gtest/gtest.h>

#include <algorithm>

#include "net/io/FormatText.h"
#include "net/socket/CWSocketException.h"
#include "tests/CUnansweredPort.h"
#include "tests/socks/CClientHarness.h"

namespace {

constexpr const char* CLIENT = "client:127.0.0.1";

// For tests that care about a part of a report and not about its full wording; a match inside a
// single message is enough.
bool Contains(const std::vector<std::string>& messages, const std::string& sText) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& sMessage) {
        return sMessage.find(sText) != std::string::npos;
    });
}

class SocksClientTest : public ::testing::Test {
  protected:
    // The greeting with no authentication, answered with method 0.
    void NegotiateAnonymous() {
        // A failed assertion leaves only this helper, and the calling test continues with the
        // failure recorded. Later steps of such a test may then fail as well.
        ASSERT_TRUE(m_Harness.m_Client.Send({5, 1, 0}));
        ASSERT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 0}));
    }
    std::vector<std::string> Messages() { return m_Harness.m_Sink.Messages(); }

    CClientHarness m_Harness;
};

// The whole life of a granted connection: reply, one message each way, and the client's close
// passed on to the destination, after which the worker ends. A relay that ends this way reports
// nothing, hence the empty sink.
TEST_F(SocksClientTest, Socks4ConnectIsGrantedAndRelayed) {
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    // A SOCKS 4 reply is eight bytes: a zero, the code (90 for granted, 91 for refused) and six
    // more, which this server sends as zeros.
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 90, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("ping")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(4), BytesOf("ping"));
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("pong")));
    EXPECT_EQ(m_Harness.m_Client.Receive(4), BytesOf("pong"));
    m_Harness.m_Client.Close();
    EXPECT_TRUE(m_Harness.m_Onward.WaitClosed());
    EXPECT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_TRUE(Messages().empty());
}

// The success reply carries the onward socket's local address and port, also
// for a request by name: clients that follow RFC 1928 refuse a name there.
class Socks5SuccessReplyTest : public SocksClientTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(Socks5SuccessReplyTest, CarriesTheOnwardLocalAddressAndPort) {
    m_Harness.Serve();
    NegotiateAnonymous();
    const uint16_t nDestination = m_Harness.DestinationPort();
    // The reply has to look the same for both request forms: ten bytes with address type 1, even
    // where the request carried a name with type 3.
    ASSERT_TRUE(m_Harness.m_Client.Send(GetParam() ? Socks5ConnectName("localhost", nDestination)
                                                   : Socks5ConnectIPv4(nDestination)));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    sockaddr_in onward{};
    socklen_t nLength = sizeof(onward);
    // The peer of the destination's end is the local end of the server's onward socket, so this
    // gives the very port the reply has to carry.
    getpeername(m_Harness.m_Onward.Fd(), reinterpret_cast<sockaddr*>(&onward), &nLength);
    const uint16_t nPort = ntohs(onward.sin_port);
    EXPECT_EQ(m_Harness.m_Client.Receive(10),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(nPort >> 8),
                     static_cast<uint8_t>(nPort)}));
    // Data sent by the destination must come straight after the ten reply bytes. A reply that was
    // longer would show up here as wrong text.
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("hello")));
    EXPECT_EQ(m_Harness.m_Client.Receive(5), BytesOf("hello"));
}

INSTANTIATE_TEST_SUITE_P(ByAddressAndByName, Socks5SuccessReplyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ByName" : "ByAddress");
                         });

// A connection to the server's own port would be accepted by this server
// and served by a second worker, for as long as the client likes.
struct ItselfCase {
    // The end of the test's name, so unique and made of letters and digits.
    const char* pszName;
    bool bSocks5;
    Bytes address;  // SOCKS 5: ATYP and DST.ADDR; SOCKS 4: DSTIP
    // The host as the report writes it, which for a name is the name and not the address it
    // resolved to.
    const char* pszShown;
};

class ServerItselfTest : public SocksClientTest, public ::testing::WithParamInterface<ItselfCase> {
  protected:
    // The port this server accepted the client on.
    uint16_t ListeningPort() const {
        // Seen from the client's end, the peer is the socket the server accepted, and its port is
        // the one the server recognises as its own. The connection exists only after Serve, so
        // this must not be called earlier.
        sockaddr_in served{};
        socklen_t nLength = sizeof(served);
        getpeername(m_Harness.m_Client.Fd(), reinterpret_cast<sockaddr*>(&served), &nLength);
        return ntohs(served.sin_port);
    }
};

// Asks the server to connect to the port it was reached on. Both protocols refuse that with a
// reply, SOCKS 5 with code 2 and SOCKS 4 with 91, and then close.
TEST_P(ServerItselfTest, IsRefusedBeforeConnecting) {
    const ItselfCase& c = GetParam();
    m_Harness.Serve();
    const uint16_t nPort = ListeningPort();
    const Bytes port = {static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
    if (c.bSocks5) {
        NegotiateAnonymous();
        ASSERT_TRUE(m_Harness.m_Client.Send(Bytes{5, 1, 0} + c.address + port));
        // Only the fixed start of the reply is read, since what follows has a different length for
        // IPv4, IPv6 and names. The code is the second byte.
        const Bytes reply = m_Harness.m_Client.Receive(4);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(reply[1], 2);  // connection not allowed by ruleset
    } else {
        ASSERT_TRUE(m_Harness.m_Client.Send(Bytes{4, 1} + port + c.address + Bytes{0}));
        EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{FormatText(
                              "CSocksClient::SetupOutboundDetails, Refusing a connection to the "
                              "server itself, client:127.0.0.1, remote host:%s:%d",
                              c.pszShown, nPort)}));
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ServerItselfTest,
    ::testing::Values(ItselfCase{"Socks5IPv4", true, {1, 127, 0, 0, 1}, "127.0.0.1"},
                      ItselfCase{"Socks5OtherLoopback", true, {1, 127, 0, 0, 2}, "127.0.0.2"},
                      ItselfCase{"Socks5IPv6",
                                 true,
                                 {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                 "0000:0000:0000:0000:0000:0000:0000:0001"},
                      ItselfCase{"Socks5Name", true, Bytes{3, 9} + BytesOf("localhost"),
                                 "localhost"},
                      ItselfCase{"Socks4", false, {127, 0, 0, 1}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// 0.0.0.0 would reach this machine's listeners: the destination's here.
TEST_F(SocksClientTest, TheUnspecifiedAddressIsNotConnectedTo) {
    const uint16_t nPort = m_Harness.DestinationPort();
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(
        {5, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)}));
    // Code 4, with the address and port of a failure reply left zero.
    EXPECT_EQ(m_Harness.m_Client.Receive(10), (Bytes{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_FALSE(m_Harness.AcceptOnward(200));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              FormatText("CSocksClient::SetupOutboundDetails, Failed to connect to "
                                         "destination, client:127.0.0.1, remote host:0.0.0.0:%d",
                                         nPort)}));
}

TEST_F(SocksClientTest, Socks5IPv6RequestConnectsToTheColonText) {
    const uint16_t nPort = ClosedPort();
    Bytes request = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    request = request + Bytes{static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
    const CHostRecordingClient& client = m_Harness.Use<CHostRecordingClient>();
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(request));
    const Bytes reply = m_Harness.m_Client.Receive(22);
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_NE(reply[1], 0);  // nothing listens there, on whatever IPv6 the host has
    EXPECT_EQ(reply[3], 4);
    EXPECT_TRUE(std::all_of(reply.begin() + 4, reply.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(client.m_sResolvedHost, "0000:0000:0000:0000:0000:0000:0000:0001");
}

// A port that nobody listens on refuses at once. The client gets code 5 and ten bytes in all, the
// connection closes, and exactly one line is reported, naming client, host and port.
TEST_F(SocksClientTest, RefusedConnectionGetsReply5WithZeros) {
    const uint16_t nPort = ClosedPort();
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks5ConnectIPv4(nPort)));
    EXPECT_EQ(m_Harness.m_Client.Receive(10), (Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"CSocksClient::SetupOutboundDetails, Failed to connect to "
                                        "destination, client:127.0.0.1, remote host:127.0.0.1:" +
                                        std::to_string(nPort)}));
}

// SOCKS 4 has no separate code for a refused connect, so the client gets the same 91 as for any
// other failure.
TEST_F(SocksClientTest, RefusedSocks4ConnectionGetsCD91) {
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(ClosedPort())));
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
}

// Sets one user name and password before anything is served. Anonymous access is not switched off,
// but Authenticate offers method 2 alone, so the login cannot be bypassed.
class AuthenticationTest : public SocksClientTest {
  protected:
    void SetUp() override {
        m_Harness.m_Settings.m_Username = "bob";
        m_Harness.m_Settings.m_Password = "Secret";
    }
    // Sends the login message: version 1, then user name and password, each behind its length
    // byte. "bob" and "Secret" become 1, 3, b, o, b, 6, S and so on. Each length is one byte, so a
    // text may have 255 bytes at most. The caller reads the two-byte result.
    void Authenticate(const std::string& sUser, const std::string& sPassword) {
        ASSERT_TRUE(m_Harness.m_Client.Send({5, 1, 2}));
        ASSERT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 2}));
        ASSERT_TRUE(m_Harness.m_Client.Send(
            Bytes{1, static_cast<uint8_t>(sUser.size())} + BytesOf(sUser) +
            Bytes{static_cast<uint8_t>(sPassword.size())} + BytesOf(sPassword)));
    }
};

TEST_F(AuthenticationTest, RightCredentialsGoOnToTheRequest) {
    m_Harness.Serve();
    Authenticate("bob", "Secret");
    // Version 1 of the login exchange with status 0, accepted; the refusals below have status 1.
    EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{1, 0}));
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks5ConnectIPv4(m_Harness.DestinationPort())));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    // at() throws when the reply is short, which fails the test instead of reading past the end.
    EXPECT_EQ(m_Harness.m_Client.Receive(10).at(1), 0);
}

// The comparison is exact, so a password that differs only in case is refused. The report names
// the user and the client but not the password.
TEST_F(AuthenticationTest, PasswordDifferingInCaseIsRefused) {
    m_Harness.Serve();
    Authenticate("bob", "secret");
    EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{1, 1}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user "
                              "authentication from , User:bob, client:127.0.0.1"}));
}

// The name holds two line-break bytes, a byte above ASCII and "%s". The first three appear as hex,
// so the report stays one line, and "%s" appears unchanged, so the name is not taken as a format
// text.
TEST_F(AuthenticationTest, UserNameBytesAreReportedPrintably) {
    m_Harness.Serve();
    Authenticate("a\r\n\xff%sb", "x");
    EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{1, 1}));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_TRUE(Contains(Messages(), "User:a\\x0D\\x0A\\xFF%sb, client:127.0.0.1"));
}

// Every byte of the login counts: a zero byte does not cut a credential
// short, so none of these matches its shorter configured value.
struct LoginCase {
    // The end of the test's name, so unique and made of letters and digits.
    const char* pszName;
    std::string sConfiguredUser;
    std::string sConfiguredPassword;
    std::string sUser;
    std::string sPassword;
    // The user name as the report shows it, with a zero byte written as \x00.
    std::string sReportedUser;
};

class ZeroByteLoginTest : public SocksClientTest,
                          public ::testing::WithParamInterface<LoginCase> {};

// Each row sends a login that would equal the configured one if texts ended at their first zero
// byte. The expected answer is status 1, a closed connection and a report with the full name.
TEST_P(ZeroByteLoginTest, IsRefused) {
    const LoginCase& c = GetParam();
    m_Harness.m_Settings.m_AnonymousAuthentication = false;
    m_Harness.m_Settings.m_Username = c.sConfiguredUser;
    m_Harness.m_Settings.m_Password = c.sConfiguredPassword;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send({5, 1, 2}));
    ASSERT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 2}));
    ASSERT_TRUE(m_Harness.m_Client.Send(
        Bytes{1, static_cast<uint8_t>(c.sUser.size())} + BytesOf(c.sUser) +
        Bytes{static_cast<uint8_t>(c.sPassword.size())} + BytesOf(c.sPassword)));
    EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{1, 1}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user "
                              "authentication from , User:" +
                              c.sReportedUser + ", client:127.0.0.1"}));
}

// The lengths have to be given for the texts with a zero byte, since a plain literal would end
// there: "pass", the zero and "junk" make 9, and "bob", the zero and "x" make 5. std::string(1,
// '\0') is a text of one zero byte, which is not the same as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Logins, ZeroByteLoginTest,
    ::testing::Values(
        LoginCase{"EmptyPasswordAgainstZero", "admin", "", "admin", std::string(1, '\0'), "admin"},
        LoginCase{"DefaultsAgainstZeros", "", "", std::string(1, '\0'), std::string(1, '\0'),
                  "\\x00"},
        LoginCase{"PasswordWithTail", "bob", "pass", "bob", std::string("pass\0junk", 9), "bob"},
        LoginCase{"UserWithTail", "bob", "pass", std::string("bob\0x", 5), "pass", "bob\\x00x"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocksClientTest, DefaultEmptyCredentialsNeverAuthenticate) {
    m_Harness.Serve();
    // Method 2 stands first in the client's order and is therefore chosen. After the failed login
    // the connection closes; the server does not fall back to method 0, although the client
    // offered it too.
    ASSERT_TRUE(m_Harness.m_Client.Send({5, 2, 2, 0}));
    ASSERT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 2}));
    ASSERT_TRUE(m_Harness.m_Client.Send({1, 1, 'a', 1, 'b'}));
    EXPECT_EQ(m_Harness.m_Client.Receive(2), (Bytes{1, 1}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
}

TEST_F(SocksClientTest, UnreadableAuthenticationIsClosedWithoutReply) {
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send({5, 1, 2}));
    ASSERT_EQ(m_Harness.m_Client.Receive(2), (Bytes{5, 2}));
    // A login whose user name has length zero gets no {1, 1}: the connection ends without a
    // status, and the report speaks of a failed read and not of a refused user.
    ASSERT_TRUE(m_Harness.m_Client.Send({1, 0}));
    EXPECT_TRUE(m_Harness.m_Client.Receive(1).empty());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::DoUserNameAuthentication, Failed to read user "
                              "authentication details request from client, client:127.0.0.1"}));
}

// With the protocol switched off the client gets no reply byte at all, only the close. The test
// for SOCKS 4 without anonymous access differs: there the protocol is on and the client receives a
// 91.
TEST_F(SocksClientTest, Socks4DisabledIsClosedWithoutReply) {
    m_Harness.m_Settings.m_Socks4 = false;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
    EXPECT_TRUE(m_Harness.m_Client.Receive(1).empty());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::HandleClient, Dropping client connection as we are "
                              "not configured to support Socks 4 protocol, client:127.0.0.1"}));
}

// The greeting is dropped without an answer; 0xFF is kept for a greeting that was considered but
// had no acceptable method.
TEST_F(SocksClientTest, Socks5DisabledIsClosedWithoutReply) {
    m_Harness.m_Settings.m_Socks5 = false;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send({5, 1, 0}));
    EXPECT_TRUE(m_Harness.m_Client.Receive(1).empty());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::DoSocks5Negotiation, Dropping client connection as "
                              "we are not configured to support Socks 5 protocol, "
                              "client:127.0.0.1"}));
}

// SOCKS 4 carries no credentials, so without the anonymous method it is
// refused, with a reply, and no onward connection is tried.
TEST_F(SocksClientTest, Socks4WithoutAnonymousAuthenticationIsRefusedWithCD91) {
    m_Harness.m_Settings.m_AnonymousAuthentication = false;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    // The request named the listener's real port, so a connection tried in spite of the refusal
    // would turn up here.
    EXPECT_FALSE(m_Harness.AcceptOnward(200));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::HandleClient, Dropping client connection as Socks 4 "
                              "offers no authentication and anonymous authentication is not "
                              "enabled, client:127.0.0.1"}));
}

TEST_F(SocksClientTest, UnreadableFirstMessageIsReported) {
    // Keeps the test short should the worker wait for more input. The text sent begins with 'G',
    // which is neither protocol's version byte, 4 or 5, so it cannot become a valid request.
    m_Harness.m_Settings.m_ReadTimeout = 200;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("GET /")));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::SetupInboundDetails, Failed to read connection "
                              "request from client, client:127.0.0.1"}));
}

TEST_F(SocksClientTest, IPv6ClientAddressIsWrittenInDottedGroups) {
    // Switching SOCKS 4 off is a quick way to a report that holds the client's address: the
    // request is dropped at once and the line written.
    m_Harness.m_Settings.m_Socks4 = false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
    // Only the address in the connection record is replaced; the bytes still travel over the
    // loopback connection.
    m_Harness.Serve(&address);
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(80)));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    // The client's address is written with dots between its eight groups, unlike the remote host,
    // which has colons. fe80::1 is filled up to FE80, six groups of 0000, and 0001.
    EXPECT_TRUE(Contains(Messages(), "client:FE80.0000.0000.0000.0000.0000.0000.0001"));
}

// Everything sent at once, the payload included: no byte is lost, and the
// payload reaches the destination before anything sent later.
TEST_F(SocksClientTest, BytesSentWithTheRequestReachTheDestinationFirst) {
    m_Harness.Serve();
    // Greeting, request and payload are 3 + 10 + 5 = 18 bytes in one send. The negotiation may
    // well read past the end of its own messages, and what it has read too much must be passed on
    // before the relay takes new data.
    ASSERT_TRUE(m_Harness.m_Client.Send(
        Bytes{5, 1, 0} + Socks5ConnectIPv4(m_Harness.DestinationPort()) + BytesOf("early")));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    // Two bytes of method answer and ten of reply.
    EXPECT_EQ(m_Harness.m_Client.Receive(12).size(), 12u);
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("early"));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("late")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(4), BytesOf("late"));
}

TEST_F(SocksClientTest, Socks4RequestFollowedByDataLosesNothing) {
    m_Harness.Serve();
    // The request is nine bytes, ending with the zero byte of the empty user id, and the data
    // follows directly. All five bytes after that zero must reach the destination, however many
    // the server read at once.
    ASSERT_TRUE(
        m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort()) + BytesOf("GET /")));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    EXPECT_EQ(m_Harness.m_Client.Receive(8).size(), 8u);
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("GET /"));
}

TEST_F(SocksClientTest, StopRequestBetweenNegotiationMessagesEndsTheReadAtOnce) {
    // With a read time-out of a minute, only the stop request can explain a worker that ends
    // within the five seconds allowed below.
    m_Harness.m_Settings.m_ReadTimeout = 60000;
    m_Harness.Serve();
    NegotiateAnonymous();
    // Called from the test's thread while the worker waits for the request or is just about to. In
    // both cases the read has to end, and it is reported like any other failed read.
    m_Harness.Client().RequestStop();
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::DoSocks5Negotiation, Failed to read request details "
                              "from client, client:127.0.0.1"}));
}

// A client that closes half-way through its negotiation frees the worker
// at once, however long the read time-out.
struct HalfNegotiationCase {
    const char* pszName;
    // All the client sends before it closes. Each row contains a complete greeting, so that an
    // answer can be awaited.
    Bytes sent;
    const char* pszMessage;
};

class HalfNegotiationCloseTest : public SocksClientTest,
                                 public ::testing::WithParamInterface<HalfNegotiationCase> {};

TEST_P(HalfNegotiationCloseTest, FreesTheWorkerAtOnce) {
    m_Harness.m_Settings.m_ReadTimeout = 60000;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(GetParam().sent));
    // Waiting for the method answer makes sure that the worker has got past the greeting. The
    // close then falls into the login or the request, which is the step the expected message
    // names.
    ASSERT_EQ(m_Harness.m_Client.Receive(2).size(), 2u);
    m_Harness.m_Client.Close();
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{GetParam().pszMessage}));
}

// The rows stop either between two messages or inside one. "InTheLogin" announces a user name of 5
// bytes and sends 2, and "InTheRequest" announces 9 and sends 2. Both must give the same message
// as a close before the first byte of that step.
INSTANTIATE_TEST_SUITE_P(
    Negotiations, HalfNegotiationCloseTest,
    ::testing::Values(
        HalfNegotiationCase{"BeforeTheLogin",
                            {5, 1, 2},
                            "CSocksClient::DoUserNameAuthentication, Failed to read user "
                            "authentication details request from client, client:127.0.0.1"},
        HalfNegotiationCase{"InTheLogin",
                            {5, 1, 2, 1, 5, 'a', 'l'},
                            "CSocksClient::DoUserNameAuthentication, Failed to read user "
                            "authentication details request from client, client:127.0.0.1"},
        HalfNegotiationCase{"BeforeTheRequest",
                            {5, 1, 0},
                            "CSocksClient::DoSocks5Negotiation, Failed to read request details "
                            "from client, client:127.0.0.1"},
        HalfNegotiationCase{"InTheRequest",
                            {5, 1, 0, 5, 1, 0, 3, 9, 'l', 'o'},
                            "CSocksClient::DoSocks5Negotiation, Failed to read request details "
                            "from client, client:127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocksClientTest, StopRequestWhileConnectingEndsTheConnectWithoutReply) {
    // A port where a connect stays pending, neither accepted nor refused, so the worker remains in
    // its connecting step.
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks5ConnectIPv4(unanswered.Port())));
    const CStopwatch watch;
    // The stop must arrive during the connect and not before it, so the test waits until the
    // attempt is visible. The limit of five seconds keeps it from hanging when no attempt is made.
    while (unanswered.CountConnecting() == 0 && watch.ElapsedMs() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(unanswered.CountConnecting(), 1);
    m_Harness.Client().RequestStop();
    // An empty result means that the connection ended without a reply; a connect that merely timed
    // out would have been answered with code 4.
    EXPECT_EQ(m_Harness.m_Client.Receive(1), Bytes{});
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(unanswered.CountConnecting(), 0);  // the attempt is abandoned
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"CSocksClient::SetupOutboundDetails, Failed to connect to "
                                        "destination, client:127.0.0.1, remote host:127.0.0.1:" +
                                        std::to_string(unanswered.Port())}));
}

// Either limit ends a connect that is never answered, with the reply for a
// connect that timed out.
struct ConnectLimitCase {
    const char* pszName;
    // In milliseconds, like the next one; a 0 switches that limit off, so the other one alone ends
    // the connect.
    uint32_t nConnectTimeout;
    uint32_t nNegotiationTimeout;
};

class ConnectLimitTest : public SocksClientTest,
                         public ::testing::WithParamInterface<ConnectLimitCase> {};

TEST_P(ConnectLimitTest, AnUnansweredConnectGetsReply4) {
    // Declared before the client is served, so the pending port exists for the whole attempt.
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    m_Harness.m_Settings.m_ConnectTimeout = GetParam().nConnectTimeout;
    m_Harness.m_Settings.m_NegotiationTimeout = GetParam().nNegotiationTimeout;
    // Started before Serve, so the time measured includes the negotiation and cannot be shorter
    // than the limit. The bound of 250 leaves some room below 300 for coarse clocks.
    const CStopwatch watch;
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks5ConnectIPv4(unanswered.Port())));
    EXPECT_EQ(m_Harness.m_Client.Receive(10), (Bytes{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_GE(watch.ElapsedMs(), 250);
    // Far below 60000, so in the third row it must have been the shorter limit that ended the
    // connect.
    EXPECT_LT(watch.ElapsedMs(), 5000);
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
}

// The first two rows set one limit each, and the third sets both. The connect thus ends at
// whichever limit comes first.
INSTANTIATE_TEST_SUITE_P(Limits, ConnectLimitTest,
                         ::testing::Values(ConnectLimitCase{"ConnectTimeout", 300, 0},
                                           ConnectLimitCase{"NegotiationTimeout", 0, 300},
                                           ConnectLimitCase{"TheShorterOfBoth", 60000, 300}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The negotiation limit covers the exchange as a whole and does not start again with each byte.
// 257 bytes at about 100 ms each would take some 25 seconds without ever reaching the read
// time-out of 2000 ms; the limit of 500 ms has to end it after about five.
TEST_F(SocksClientTest, NegotiationTimeoutDropsAClientThatSendsAByteAtATime) {
    m_Harness.m_Settings.m_NegotiationTimeout = 500;
    m_Harness.Serve();
    const CStopwatch watch;
    bool bClosed = false;
    // A greeting of 255 methods, each byte well within the read time-out.
    const Bytes greeting = Bytes{5, 255} + Bytes(255, 0);
    for (size_t i = 0; i < greeting.size() && !bClosed && watch.ElapsedMs() < 5000; ++i) {
        // The wait of 100 ms sets the pace and also notices the close. A failed send counts as
        // closed too, because the server may close between two bytes.
        bClosed = !m_Harness.m_Client.Send({greeting[i]}) || m_Harness.m_Client.WaitClosed(100);
    }
    EXPECT_TRUE(bClosed);
    // Slightly below the 500 ms set, to allow for coarse timing. The upper bound leaves room for a
    // slow machine and is still far from the time the whole greeting would need.
    EXPECT_GE(watch.ElapsedMs(), 450);
    EXPECT_LT(watch.ElapsedMs(), 3000);
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CSocksClient::SetupInboundDetails, Failed to read connection "
                              "request from client, client:127.0.0.1"}));
}

TEST_F(SocksClientTest, NegotiationTimeoutEndsWithTheReply) {
    // Long enough for the exchange over loopback, and short enough for the wait below to outlast
    // it.
    m_Harness.m_Settings.m_NegotiationTimeout = 300;
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    EXPECT_EQ(m_Harness.m_Client.Receive(8).at(1), 90);
    // One call does two things: it lets 600 ms pass, twice the limit, and shows that nothing
    // arrives at the destination meanwhile. The messages after it prove that the limit no longer
    // applies to the relay.
    EXPECT_FALSE(m_Harness.m_Onward.WaitReadable(600));  // the deadline passes meanwhile
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("ping")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(4), BytesOf("ping"));
    ASSERT_TRUE(m_Harness.m_Onward.Send(BytesOf("pong")));
    EXPECT_EQ(m_Harness.m_Client.Receive(4), BytesOf("pong"));
}

// The client object is used again by later threads, so a stop meant for an earlier one must not
// end the next connection. The order matters: clear the request, start the thread, then serve. No
// worker is running while the test makes these calls.
TEST_F(SocksClientTest, StopRequestWhileIdleDoesNotReachTheNextThreadsClient) {
    CSocksClient& client = m_Harness.Client();
    client.RequestStop();
    client.ClearStopRequest();  // the pool does this before the new thread
    ASSERT_TRUE(client.OnThreadStart());
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4Connect(m_Harness.DestinationPort())));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    EXPECT_EQ(m_Harness.m_Client.Receive(8).at(1), 90);
}

TEST_F(SocksClientTest, RecordsAreResetAfterTheConnection) {
    m_Harness.Serve();
    NegotiateAnonymous();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks5ConnectIPv4(ClosedPort())));
    EXPECT_EQ(m_Harness.m_Client.Receive(10).size(), 10u);
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    const CSocksClient& client = m_Harness.Client();
    EXPECT_EQ(client.m_pConnection, nullptr);
    EXPECT_FALSE(client.m_Session.has_value());
}

struct PrintableCase {
    const char* pszName;
    std::string sText;
    // The same text with each byte outside printable ASCII written as a backslash, an x and two
    // upper-case hex digits.
    std::string sPrintable;
};

class PrintableTextTest : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTextTest, BytesOutsidePrintableAsciiBecomeHex) {
    EXPECT_EQ(CSocksSession::PrintableText(GetParam().sText), GetParam().sPrintable);
}

// The blank and '~', the two ends of printable ASCII, stay as they are, while 0x7F, directly after
// '~', is escaped. The length 7 keeps the zero byte and the three letters behind it in the text.
// Bytes from 0x80 up must give two digits each, \x80 and \xFF, whether or not char is signed.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTextTest,
    ::testing::Values(PrintableCase{"Empty", "", ""},
                      PrintableCase{"Plain", "plain ~ text", "plain ~ text"},
                      PrintableCase{"LineBreaks", "line\nbreak\r", "line\\x0Abreak\\x0D"},
                      PrintableCase{"Nul", std::string("nul\0end", 7), "nul\\x00end"},
                      PrintableCase{"EscapeDeleteAndHighBytes", "\x1b[31m\x7f\x80\xff",
                                    "\\x1B[31m\\x7F\\x80\\xFF"}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) {
        return std::string(info.param.pszName);
    });

// Two texts and whether they are equal byte for byte; case, blanks and zero bytes all count.
struct SameCase {
    const char* pszName;
    std::string sLeft;
    std::string sRight;
    bool bSame;
};

class SameInConstantTimeTest : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameInConstantTimeTest, IsExactByteEquality) {
    EXPECT_EQ(CSocksSession::SameInConstantTime(GetParam().sLeft, GetParam().sRight),
              GetParam().bSame);
    EXPECT_EQ(CSocksSession::SameInConstantTime(GetParam().sRight, GetParam().sLeft),
              GetParam().bSame);
}

// "TrailingNul" needs the explicit length 2, as otherwise both sides would be "a" and therefore
// equal. "LastByteDiffers" makes sure that the comparison reaches the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, SameInConstantTimeTest,
    ::testing::Values(SameCase{"BothEmpty", "", "", true},
                      SameCase{"Equal", "Secret", "Secret", true},
                      SameCase{"OtherCase", "Secret", "secret", false},
                      SameCase{"TrailingBlank", "Secret", "Secret ", false},
                      SameCase{"OneEmpty", "Secret", "", false},
                      SameCase{"TrailingNul", std::string("a\0", 2), "a", false},
                      SameCase{"LastByteDiffers", "abc", "abd", false}),
    [](const ::testing::TestParamInfo<SameCase>& info) { return std::string(info.param.pszName); });

}  // namespace
