// SOCKS 4a on the wire: the host name after the user id, read when Socks4a
// is on, resolved and connected to like a SOCKS 5 name.
#include <gtest/gtest.h>

#include <string>

#include "net/io/FormatText.h"
#include "tests/socks/CClientHarness.h"

namespace {

// Builds a CONNECT request: version 4, command 1, the port high byte first, the address 0.0.0.x,
// the user id "user" with its zero byte, then name exactly as given. Port 1080 becomes the bytes 4
// and 56. Callers add the name's own zero byte through Named() or leave it out, so the same
// builder makes both whole and cut-off requests. In SOCKS 4a an address 0.0.0.x with x other than
// 0 announces a name, which is why the last byte defaults to 1.
Bytes Socks4aConnect(uint16_t nPort, const Bytes& name, uint8_t nLastAddressByte = 1) {
    return Bytes{4,
                 1,
                 static_cast<uint8_t>(nPort >> 8),
                 static_cast<uint8_t>(nPort),
                 0,
                 0,
                 0,
                 nLastAddressByte} +
           BytesOf("user") + Bytes{0} + name;
}

Bytes Named(const std::string& sName) {
    return BytesOf(sName) + Bytes{0};
}

const char* const READ_FAILURE =
    "CSocksClient::HandleClient, Failed to read the Socks 4a host name from client, "
    "client:127.0.0.1";

class Socks4aTest : public ::testing::Test {
  protected:
    // Set before the test body runs, so a test that wants the switch off can still overwrite it
    // ahead of Serve().
    Socks4aTest() { m_Harness.m_Settings.m_Socks4a = true; }
    std::vector<std::string> Messages() { return m_Harness.m_Sink.Messages(); }

    CClientHarness m_Harness;
};

class Socks4aNameTest : public Socks4aTest, public ::testing::WithParamInterface<const char*> {};

// CD 90 names the onward socket's local address and port.
TEST_P(Socks4aNameTest, ConnectsToTheNameAndRepliesWithTheBoundAddress) {
    const CHostRecordingClient& client = m_Harness.Use<CHostRecordingClient>();
    m_Harness.Serve();
    ASSERT_TRUE(
        m_Harness.m_Client.Send(Socks4aConnect(m_Harness.DestinationPort(), Named(GetParam()))));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    sockaddr_in onward{};
    socklen_t nLength = sizeof(onward);
    // Seen from the accepted end, the peer is the server's onward socket. This gives the test the
    // port the reply must carry without relying on the reply itself.
    getpeername(m_Harness.m_Onward.Fd(), reinterpret_cast<sockaddr*>(&onward), &nLength);
    const uint16_t nPort = ntohs(onward.sin_port);
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 90, static_cast<uint8_t>(nPort >> 8),
                                                    static_cast<uint8_t>(nPort), 127, 0, 0, 1}));
    ASSERT_TRUE(m_Harness.m_Client.Send(BytesOf("ping")));
    EXPECT_EQ(m_Harness.m_Onward.Receive(4), BytesOf("ping"));
    // Closing the client's end lets the relay finish; the recorded host is compared only after the
    // join.
    m_Harness.m_Client.Close();
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(client.m_sResolvedHost, GetParam());
    EXPECT_TRUE(Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, Socks4aNameTest, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // suffixes, so the dotted address needs a spelled-out one.
                             return std::string(info.param) == "localhost" ? "Localhost"
                                                                           : "AddressText";
                         });

TEST_F(Socks4aTest, BytesAfterTheNameReachTheDestinationFirst) {
    m_Harness.Serve();
    // The request and the payload leave in one send, so the server may read them together. What
    // follows the name's zero byte must then be kept and passed on, not dropped with the request.
    ASSERT_TRUE(m_Harness.m_Client.Send(
        Socks4aConnect(m_Harness.DestinationPort(), Named("127.0.0.1") + BytesOf("GET /"))));
    ASSERT_TRUE(m_Harness.AcceptOnward());
    // at() throws on a reply shorter than two bytes, so a missing reply fails the test instead of
    // reading past the end.
    EXPECT_EQ(m_Harness.m_Client.Receive(8).at(1), 90);
    EXPECT_EQ(m_Harness.m_Onward.Receive(5), BytesOf("GET /"));
}

// A name without its zero byte ends with the read time-out, one longer than
// a name can be at once; neither gets a reply or an onward connection.
struct UnreadNameCase {
    const char* pszName;
    Bytes name;
    uint32_t nReadTimeout;
    // Lower bound on the time until the close: 250 leaves some slack below a time-out of 300, and
    // 0 is for the case that must not wait.
    int nMinimumMs;
};

class Socks4aUnreadNameTest : public Socks4aTest,
                              public ::testing::WithParamInterface<UnreadNameCase> {};

TEST_P(Socks4aUnreadNameTest, ClosesWithoutReply) {
    const UnreadNameCase& c = GetParam();
    m_Harness.m_Settings.m_ReadTimeout = c.nReadTimeout;
    m_Harness.Serve();
    const CStopwatch watch;
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4aConnect(m_Harness.DestinationPort(), c.name)));
    // Receive() also returns nothing when its own 5000 ms run out, so the upper bound of 3000 ms
    // below is what tells a close from mere silence.
    EXPECT_EQ(m_Harness.m_Client.Receive(1), Bytes{});
    EXPECT_GE(watch.ElapsedMs(), c.nMinimumMs);
    EXPECT_LT(watch.ElapsedMs(), 3000);
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_FALSE(m_Harness.AcceptOnward(200));
    // The whole list is compared, so a second message would fail the test too.
    EXPECT_EQ(Messages(), (std::vector<std::string>{READ_FAILURE}));
}

// 256 bytes is one more than the longest name. Its read time-out of 60000 is far above the 3000 ms
// limit, so the case passes only if the length itself ends the read.
INSTANTIATE_TEST_SUITE_P(
    Names, Socks4aUnreadNameTest,
    ::testing::Values(UnreadNameCase{"WithoutZeroByte", BytesOf("localhost"), 300, 250},
                      UnreadNameCase{"LongerThan255Bytes", Bytes(256, 'n'), 60000, 0},
                      UnreadNameCase{"NothingAfterTheUserId", {}, 300, 250}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A name the resolver refuses without asking any server.
TEST_F(Socks4aTest, TheLongestNameIsReadWhole) {
    // 8 characters and 247 more make 255, the longest length still accepted. The reply 91, where
    // an overlong name gets none, shows that the name got as far as the resolver.
    const std::string sName = "no such\n" + std::string(247, 'n');
    ASSERT_EQ(sName.size(), 255u);
    const CHostRecordingClient& client = m_Harness.Use<CHostRecordingClient>();
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4aConnect(m_Harness.DestinationPort(), Named(sName))));
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    EXPECT_EQ(client.m_sResolvedHost, sName);
}

// The name is refused as a SOCKS 5 name would be; without the switch, and
// for DSTIP 0.0.0.0, the address itself is connected to and refused.
struct RefusalCase {
    const char* pszName;
    bool bSocks4a;
    uint8_t nLastAddressByte;
    std::string sName;  // "itself": the server's own address and port
    // A format with %s for the host, filled from pszShown, and %d for the port that was sent.
    const char* pszMessage;
    const char* pszShown;
};

class Socks4aRefusalTest : public Socks4aTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Socks4aRefusalTest, GetsCD91) {
    const RefusalCase& c = GetParam();
    m_Harness.m_Settings.m_Socks4a = c.bSocks4a;
    m_Harness.Serve();
    sockaddr_in served{};
    socklen_t nLength = sizeof(served);
    getpeername(m_Harness.m_Client.Fd(), reinterpret_cast<sockaddr*>(&served), &nLength);
    const uint16_t nPort = c.sName == "itself" ? ntohs(served.sin_port) : ClosedPort();
    const std::string sName = c.sName == "itself" ? "127.0.0.1" : c.sName;
    ASSERT_TRUE(m_Harness.m_Client.Send(Socks4aConnect(nPort, Named(sName), c.nLastAddressByte)));
    EXPECT_EQ(m_Harness.m_Client.Receive(8), (Bytes{0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], FormatText(c.pszMessage, c.pszShown, nPort));
}

constexpr const char* CONNECT_FAILURE =
    "CSocksClient::SetupOutboundDetails, Failed to connect to destination, client:127.0.0.1, "
    "remote host:%s:%d";
constexpr const char* ITSELF =
    "CSocksClient::SetupOutboundDetails, Refusing a connection to the server itself, "
    "client:127.0.0.1, remote host:%s:%d";

INSTANTIATE_TEST_SUITE_P(
    Requests, Socks4aRefusalTest,
    ::testing::Values(
        RefusalCase{"TheServerItself", true, 1, "itself", ITSELF, "127.0.0.1"},
        RefusalCase{"AnUnspecifiedAddress", true, 1, "0.0.0.7", CONNECT_FAILURE, "0.0.0.7"},
        RefusalCase{"AClosedPort", true, 1, "127.0.0.1", CONNECT_FAILURE, "127.0.0.1"},
        RefusalCase{"SwitchedOff", false, 1, "127.0.0.1", CONNECT_FAILURE, "0.0.0.1"},
        RefusalCase{"DstIpZeroIsNoName", true, 0, "127.0.0.1", CONNECT_FAILURE, "0.0.0.0"}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
