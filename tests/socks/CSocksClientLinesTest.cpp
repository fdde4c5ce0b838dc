#include <gtest/gtest.h>

#include "socks/worker/CSocksClient.h"
#include "tests/socks/CClientHarness.h"

namespace {

class SocksClientLinesTest : public ::testing::Test {
  protected:
    SocksClientLinesTest() { m_Harness.m_Sink.SetConnectionLines(true); }

    uint16_t ClientPort() const {
        sockaddr_in address{};
        socklen_t nLength = sizeof(address);
        getsockname(m_Harness.m_Client.Fd(), reinterpret_cast<sockaddr*>(&address), &nLength);
        return ntohs(address.sin_port);
    }

    CClientHarness m_Harness;
};

// Its lines leave through the error sink, as its errors do.
TEST_F(SocksClientLinesTest, RelayedSocks5ClientGivesThreeLines) {
    const uint16_t nDestinationPort = m_Harness.DestinationPort();
    m_Harness.Serve();
    const uint16_t nClientPort = ClientPort();
    m_Harness.m_Client.Send(Bytes{5, 1, 0} + Socks5ConnectIPv4(nDestinationPort));
    m_Harness.AcceptOnward();
    m_Harness.m_Client.Receive(12);
    m_Harness.m_Client.Close();
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    const std::string sPair = "127.0.0.1:" + std::to_string(nClientPort) +
                              " - 127.0.0.1:" + std::to_string(nDestinationPort);
    EXPECT_EQ(m_Harness.m_Sink.Messages(),
              (std::vector<std::string>{"Accepting client connection from 127.0.0.1",
                                        "Begining SOCKS5: " + sPair, "Ending SOCKS5: " + sPair}));
}

TEST_F(SocksClientLinesTest, RefusedSocks4ClientGivesOnlyTheAcceptingLine) {
    m_Harness.Serve();
    m_Harness.m_Client.Send(Socks4Connect(ClosedPort()));
    m_Harness.m_Client.Receive(8);
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    const std::vector<std::string> messages = m_Harness.m_Sink.Messages();
    // The accepting line, then the connect's error.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Accepting client connection from 127.0.0.1");
    EXPECT_EQ(messages[1].rfind("CSocksClient::", 0), 0u) << messages[1];
}

// A name as the client sent it may hold any byte; the line stays one line.
TEST_F(SocksClientLinesTest, RelayLinesShowTheRemoteHostPrintably) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    inet_pton(AF_INET, "192.168.1.20", &address.sin_addr);
    CSocksServerSettings settings;
    CTestErrorSink sink;
    CLoginGuard logins;
    CSocksClient client({}, settings, sink, logins);
    CSocksSession session(settings, sink, logins, reinterpret_cast<const sockaddr*>(&address),
                          client);
    session.SetRemoteDestination("evil\r\nhost\x7f", 80);
    session.ReportRelayBegin();
    session.ReportRelayEnd();
    EXPECT_EQ(sink.Messages(),
              (std::vector<std::string>{
                  "Begining SOCKS4: 192.168.1.20:40000 - evil\\x0D\\x0Ahost\\x7F:80",
                  "Ending SOCKS4: 192.168.1.20:40000 - evil\\x0D\\x0Ahost\\x7F:80"}));
}

}  // namespace
