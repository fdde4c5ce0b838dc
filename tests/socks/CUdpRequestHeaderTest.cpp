// The header of a client's datagram: where it ends, what it names, and the
// datagrams that have no header to take.
#include <gtest/gtest.h>

#include <string>

#include "socks/protocol/CUdpRequestHeader.h"
#include "socks/udp/CRecentDestinations.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

struct HeaderCase {
    const char* pszName;
    Bytes header;
    int nLength;  // 0: no header to take, however many bytes follow
};

class UdpRequestHeader : public testing::TestWithParam<HeaderCase> {};

// Checks the length from both sides: Parse must find the end of the header although data follows,
// and must refuse every shorter piece. For IPv4 that is 3 + 1 + 4 + 2 = 10, so cuts of 0 to 9
// bytes have to fail.
TEST_P(UdpRequestHeader, EndsWhereItsBytesSayAndNeverBefore) {
    const HeaderCase& c = GetParam();
    // The extra bytes also make sure that a refused header is refused for what it says and not for
    // being too short.
    const Bytes datagram = c.header + BytesOf("DATA");
    CUdpRequestHeader header;
    EXPECT_EQ(header.Parse(datagram.data(), static_cast<int>(datagram.size())), c.nLength != 0);
    if (c.nLength == 0) {
        return;
    }
    EXPECT_EQ(header.m_nLength, c.nLength);
    for (int n = 0; n < c.nLength; ++n) {
        // A fresh object for each cut, so nothing parsed earlier can help it to succeed.
        CUdpRequestHeader cut;
        EXPECT_FALSE(cut.Parse(datagram.data(), n)) << "at " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UdpRequestHeader,
    testing::Values(HeaderCase{"IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, 10},
                    HeaderCase{"IPv6", Bytes{0, 0, 0, 4} + Bytes(15, 0) + Bytes{1, 0, 53}, 22},
                    HeaderCase{"Name", Bytes{0, 0, 0, 3, 9} + BytesOf("localhost") + Bytes{0, 53},
                               16},
                    HeaderCase{"EmptyName", {0, 0, 0, 3, 0, 0, 53}, 7},
                    HeaderCase{"Fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53}, 10},
                    HeaderCase{"UnknownType", {0, 0, 0, 2, 127, 0, 0, 1, 0, 53}, 0},
                    HeaderCase{"ZeroInName", Bytes{0, 0, 0, 3, 3, 'a', 0, 'b', 0, 53}, 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(UdpRequestHeaderFields, NameTheReservedFieldTheFragmentTheDestinationAndThePort) {
    const Bytes datagram = Bytes{0xFF, 0x01, 2, 3, 4} + BytesOf("host") + Bytes{0x12, 0x34};
    CUdpRequestHeader header;
    ASSERT_TRUE(header.Parse(datagram.data(), static_cast<int>(datagram.size())));
    EXPECT_EQ(header.m_Reserved, 0xFF01);
    EXPECT_EQ(header.m_Fragment, 2);
    EXPECT_EQ(header.m_AddressType, ATYP_DOMAINNAME);
    EXPECT_EQ(std::string(header.m_Name.data()), "host");
    EXPECT_EQ(header.m_Port, 0x1234);
}

// An answer's header names its source as a request's would.
TEST(UdpRequestHeaderFields, WrittenAddressesParseBack) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(0x7F000102);
    ipv4.sin_port = htons(5353);
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = in6addr_loopback;
    ipv6.sin6_port = htons(8080);
    for (const sockaddr* pAddress :
         {reinterpret_cast<const sockaddr*>(&ipv4), reinterpret_cast<const sockaddr*>(&ipv6)}) {
        BYTE datagram[MAX_UDP_HEADER_LENGTH] = {};
        // The first three bytes, which come before the address type, keep the zeros of the
        // initializer. WriteAddress returns how much it wrote after them: 1 + 4 + 2 = 7 for IPv4,
        // so 10 in all, and 1 + 16 + 2 = 19 for IPv6, so 22.
        const int nLength = 3 + CUdpRequestHeader::WriteAddress(pAddress, datagram + 3);
        CUdpRequestHeader header;
        ASSERT_TRUE(header.Parse(datagram, nLength));
        EXPECT_EQ(header.m_nLength, nLength);
        EXPECT_EQ(header.m_Port,
                  pAddress == reinterpret_cast<const sockaddr*>(&ipv4) ? 5353 : 8080);
    }
    sockaddr other{};
    other.sa_family = AF_UNIX;
    BYTE unused[MAX_UDP_HEADER_LENGTH] = {};
    // Only IPv4 and IPv6 have a form in the header; for another family the result is 0.
    EXPECT_EQ(CUdpRequestHeader::WriteAddress(&other, unused), 0);
}

// Takes host and port in the machine's byte order and stores them in network order, so 0x7F000001
// stands for 127.0.0.1.
sockaddr_in Destination(uint32_t nHost, uint16_t nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(nHost);
    address.sin_port = htons(nPort);
    return address;
}

bool Contains(const CRecentDestinations& set, const sockaddr_in& address) {
    return set.Contains(reinterpret_cast<const sockaddr*>(&address));
}

void Add(CRecentDestinations& set, const sockaddr_in& address) {
    set.Add(reinterpret_cast<const sockaddr*>(&address));
}

TEST(RecentDestinations, AnAddressCountsWithItsPort) {
    CRecentDestinations set(4);
    Add(set, Destination(0x7F000001, 53));
    EXPECT_TRUE(Contains(set, Destination(0x7F000001, 53)));
    EXPECT_FALSE(Contains(set, Destination(0x7F000001, 54)));
    EXPECT_FALSE(Contains(set, Destination(0x7F000002, 53)));
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(53);
    ipv6.sin6_addr.s6_addr[15] = 1;
    // Both are loopback addresses with port 53, but the IPv6 one counts as a destination of its
    // own until it is added.
    EXPECT_FALSE(set.Contains(reinterpret_cast<const sockaddr*>(&ipv6)));
    set.Add(reinterpret_cast<const sockaddr*>(&ipv6));
    EXPECT_TRUE(set.Contains(reinterpret_cast<const sockaddr*>(&ipv6)));
}

// The oldest goes first; sending to a destination again makes it recent.
TEST(RecentDestinations, KeepsTheMostRecentOnly) {
    constexpr uint16_t MOST = 1024;
    CRecentDestinations set(MOST);
    // Fills the set exactly to its limit, with port 1 as the oldest entry.
    for (uint16_t nPort = 1; nPort <= MOST; ++nPort) {
        Add(set, Destination(0x7F000001, nPort));
    }
    Add(set, Destination(0x7F000001, 1));  // again: now the most recent
    // One more than the set holds. Port 1 has just been renewed, so port 2 is now the oldest and
    // has to go.
    Add(set, Destination(0x7F000001, MOST + 1));
    EXPECT_TRUE(Contains(set, Destination(0x7F000001, 1)));
    EXPECT_FALSE(Contains(set, Destination(0x7F000001, 2)));
    // Ports 3 to 1025 are 1023 entries; together with port 1 they make up the 1024 the set may
    // hold.
    for (uint16_t nPort = 3; nPort <= MOST + 1; ++nPort) {
        ASSERT_TRUE(Contains(set, Destination(0x7F000001, nPort))) << nPort;
    }
}

}  // namespace
