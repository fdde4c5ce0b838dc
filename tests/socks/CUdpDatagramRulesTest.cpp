// The rules of a UDP association's datagrams, as both drivers ask them: who
// may send, which headers are taken, where a datagram may go and which
// answers come back.
#include <gtest/gtest.h>

#include <string>

#include "socks/protocol/SocketAddressText.h"
#include "socks/udp/CUdpDatagramRules.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

using SAddress = CUdpDatagramRules::SAddress;

SAddress IPv4(uint32_t nHost, uint16_t nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(nHost);
    address.sin_port = htons(nPort);
    return CUdpDatagramRules::FromSystem(reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address);
}

constexpr uint32_t CLIENT = 0x7F000001;
constexpr uint32_t OTHER = 0x7F000002;
constexpr uint32_t DESTINATION = 0x0A000001;  // not an address of this machine

const Bytes kToDestination = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53};

struct TakeCase {
    const char* pszName;
    Bytes datagram;
    SAddress from;
    bool bTaken;
};

class UdpDatagramRulesTake : public testing::TestWithParam<TakeCase> {};

TEST_P(UdpDatagramRulesTake, TakesOnlyTheClientsWholeDatagrams) {
    const TakeCase& c = GetParam();
    CSocksServerSettings settings;
    const SAddress client = IPv4(CLIENT, 40000);
    CUdpDatagramRules rules(client.Get(), settings);
    CUdpRequestHeader header;
    EXPECT_EQ(rules.TakeFromClient(c.datagram.data(), static_cast<int>(c.datagram.size()), c.from,
                                   header),
              c.bTaken);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpDatagramRulesTake,
    testing::Values(
        TakeCase{"FromTheClientsAddress", kToDestination, IPv4(CLIENT, 5000), true},
        TakeCase{"FromAnotherAddress", kToDestination, IPv4(OTHER, 5000), false},
        TakeCase{"Fragment", {0, 0, 1, 1, 10, 0, 0, 1, 0, 53}, IPv4(CLIENT, 5000), false},
        TakeCase{"Reserved0101", {1, 1, 0, 1, 10, 0, 0, 1, 0, 53}, IPv4(CLIENT, 5000), false},
        TakeCase{"ReservedFFFF", {0xFF, 0xFF, 0, 1, 10, 0, 0, 1, 0, 53}, IPv4(CLIENT, 5000), false},
        TakeCase{"CutHeader", {0, 0, 0, 1, 10, 0}, IPv4(CLIENT, 5000), false}),
    [](const auto& info) { return std::string(info.param.pszName); });

// The first datagram relayed fixes the client's pair; answers come only from
// where it sent.
TEST(UdpDatagramRules, TheFirstDatagramFixesTheClientAndItsDestinationsAnswer) {
    CSocksServerSettings settings;
    const SAddress client = IPv4(CLIENT, 40000);
    CUdpDatagramRules rules(client.Get(), settings);
    const SAddress sender = IPv4(CLIENT, 5000);
    const SAddress destination = IPv4(DESTINATION, 53);
    EXPECT_FALSE(rules.TakeAnswer(destination));
    ASSERT_TRUE(rules.MaySendTo(destination));
    rules.SentToDestination(sender, destination);
    EXPECT_TRUE(rules.TakeAnswer(destination));
    EXPECT_FALSE(rules.TakeAnswer(IPv4(DESTINATION, 54)));
    CUdpRequestHeader header;
    EXPECT_FALSE(rules.TakeFromClient(kToDestination.data(),
                                      static_cast<int>(kToDestination.size()), IPv4(CLIENT, 5001),
                                      header));
    EXPECT_EQ(PortOf(rules.Client().Get()), 5000);
}

// The requested sender narrows who may send first.
TEST(UdpDatagramRules, TheRequestedPortIsTheOnlyOneTaken) {
    CSocksServerSettings settings;
    const SAddress client = IPv4(CLIENT, 40000);
    CUdpDatagramRules rules(client.Get(), settings);
    rules.SetRequestedSender(IPv4(0, 0), 6000);
    CUdpRequestHeader header;
    const int nLength = static_cast<int>(kToDestination.size());
    EXPECT_FALSE(rules.TakeFromClient(kToDestination.data(), nLength, IPv4(CLIENT, 5000), header));
    EXPECT_TRUE(rules.TakeFromClient(kToDestination.data(), nLength, IPv4(CLIENT, 6000), header));
}

// The server's and the association's own ports on this machine, and what
// the destination rules deny, are no destinations.
TEST(UdpDatagramRules, NoDatagramGoesToTheServerItselfOrADeniedDestination) {
    CSocksServerSettings settings;
    std::string sBad;
    ASSERT_TRUE(settings.m_DenyDestinations.Parse("10.0.0.2", true, sBad));
    const SAddress client = IPv4(CLIENT, 40000);
    CUdpDatagramRules rules(client.Get(), settings);
    rules.SetListeningPort(1080);
    rules.SetOwnPort(CUdpDatagramRules::CLIENT_SIDE, 41000);
    EXPECT_FALSE(rules.MaySendTo(IPv4(CLIENT, 1080)));
    EXPECT_FALSE(rules.MaySendTo(IPv4(OTHER, 41000)));
    EXPECT_TRUE(rules.MaySendTo(IPv4(CLIENT, 1081)));
    EXPECT_FALSE(rules.MaySendTo(IPv4(0x0A000002, 53)));
    EXPECT_TRUE(rules.MaySendTo(IPv4(DESTINATION, 1080)));
}

}  // namespace
