// The source address the system chooses towards a destination, found by
// connecting a datagram socket, which sends nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/Platform.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "test_socket_pair.h"

namespace {

// One destination and the source address expected for it, both as text. pszName becomes the last
// part of the test's name.
struct SourceCase {
    const char* pszName;
    int nFamily;
    const char* pszDestination;
    const char* pszSource;
};

class SourceAddress : public testing::TestWithParam<SourceCase> {};

// A datagram socket listens where the destination is, so that a datagram
// sent by mistake would be seen.
TEST_P(SourceAddress, IsTheRoutesLocalAddressAndNothingIsSent) {
    const SourceCase& c = GetParam();
    CWSocket listener;
    listener.SetLocalBindAddress(c.pszDestination);
    try {
        // Binding fails where the machine lacks the address, as without IPv6; the case is then
        // skipped, not failed.
        listener.CreateBound(0, SOCK_DGRAM, c.nFamily);
    } catch (const CWSocketException&) {
        GTEST_SKIP() << "no " << c.pszDestination << " on this machine";
    }
    // Large enough for an IPv4 address as well. nLength comes back as the size really used and is
    // passed on with it.
    sockaddr_in6 destination{};
    socklen_t nLength = sizeof destination;
    ASSERT_EQ(
        getsockname(listener.GetHandle(), reinterpret_cast<sockaddr*>(&destination), &nLength), 0);
    sockaddr_in6 source{};
    CWSocket::FindSourceAddress(reinterpret_cast<const sockaddr*>(&destination),
                                static_cast<int>(nLength), source);
    EXPECT_EQ(source.sin6_family, c.nFamily);
    // An address alone is asked for, so the port of the connected socket must not show in the
    // result.
    EXPECT_EQ(source.sin6_port, 0);
    char szText[64] = {};
    // The address bytes lie at different offsets in the two structures, so the family decides
    // where inet_ntop reads.
    const void* pAddress =
        c.nFamily == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(source).sin_addr)
            : static_cast<const void*>(&source.sin6_addr);
    inet_ntop(c.nFamily, pAddress, szText, sizeof szText);
    EXPECT_STREQ(szText, c.pszSource);
    // The listener is bound to the very address and port that were passed as the destination, so a
    // datagram sent there would make it readable within the 200 ms.
    EXPECT_FALSE(WaitReadable(listener, 200));
}

// The generator names the cases by pszName. GoogleTest allows only letters, digits and underscores
// there, so an address would not do.
INSTANTIATE_TEST_SUITE_P(Destinations, SourceAddress,
                         testing::Values(SourceCase{"IPv4Loopback", AF_INET, "127.0.0.1",
                                                    "127.0.0.1"},
                                         SourceCase{"IPv6Loopback", AF_INET6, "::1", "::1"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// sin_port keeps the 0 of the initialiser. The call must still find a source, as a caller may know
// the host without a port.
TEST(SourceAddressOf, PortZeroIsNoObstacle) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 source{};
    CWSocket::FindSourceAddress(reinterpret_cast<const sockaddr*>(&destination), sizeof destination,
                                source);
    EXPECT_EQ(source.sin6_family, AF_INET);
}

TEST(SourceAddressOf, TheUnspecifiedNetworkIsRefusedAsByConnect) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(80);
    sockaddr_in6 source{};
    EXPECT_EQ(CodeOf([&] {
                  CWSocket::FindSourceAddress(reinterpret_cast<const sockaddr*>(&destination),
                                              sizeof destination, source);
              }),
              WSAEADDRNOTAVAIL);
}

}  // namespace
