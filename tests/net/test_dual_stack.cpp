// A listener on the IPv6 wildcard serves IPv4 clients too, on every
// platform, whatever the system's default for such sockets.
#include <gtest/gtest.h>

#include <string>

#include "net/socket/CWSocket.h"
#include "test_socket_pair.h"

namespace {

struct CDualStackCase {
    const char* m_pszName;
    const char* m_pszBindAddress;  // empty: the wildcard of the family asked for
};

class DualStackListener : public testing::TestWithParam<CDualStackCase> {};

TEST_P(DualStackListener, TakesAnIPv4ClientAsItsMappedAddress) {
    CWSocket listener;
    listener.SetLocalBindAddress(GetParam().m_pszBindAddress);
    listener.CreateBound(0, SOCK_STREAM, AF_INET6);
    listener.Listen(SOMAXCONN);
    ASSERT_EQ(LocalFamily(listener.GetHandle()), AF_INET6);
    CWSocket client;
    ASSERT_EQ(CodeOf([&] { ConnectToLoopback(client, LocalPort(listener.GetHandle())); }), 0);
    CWSocket server;
    sockaddr_in6 peer{};
    int nLength = sizeof peer;
    listener.Accept(server, reinterpret_cast<sockaddr*>(&peer), &nLength);
    EXPECT_EQ(peer.sin6_family, AF_INET6);
    EXPECT_EQ(PeerAddressText(server.GetHandle()),
              "::ffff:127.0.0.1:" + std::to_string(LocalPort(client.GetHandle())));
}

INSTANTIATE_TEST_SUITE_P(BindAddresses, DualStackListener,
                         testing::Values(CDualStackCase{"Named", "::"},
                                         CDualStackCase{"Wildcard", ""}),
                         [](const testing::TestParamInfo<CDualStackCase>& info) {
                             return std::string(info.param.m_pszName);
                         });

}  // namespace
