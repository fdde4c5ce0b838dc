// The access lists the settings carry: what their entries may be, the normal
// form they are reported in, and which socket addresses and ports they hold.
// Here rather than beside the SOCKS tests so that they run on Windows too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/Platform.h"
#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CPortRangeList.h"

namespace {

enum EList { CLIENTS, DESTINATIONS, PORTS };

// Parses sText as a list of that kind; the normal text, or the bad entry.
bool ParseList(EList list, const std::string& sText, std::string& sResult) {
    if (list == PORTS) {
        CPortRangeList ranges;
        const bool bParsed = ranges.Parse(sText, sResult);
        sResult = bParsed ? ranges.GetText() : sResult;
        return bParsed;
    }
    CAddressRuleList rules;
    const bool bParsed = rules.Parse(sText, list == DESTINATIONS, sResult);
    sResult = bParsed ? rules.GetText() : sResult;
    return bParsed;
}

struct NormalCase {
    const char* pszName;
    EList m_List;
    const char* pszText;
    const char* pszNormal;
};

class AccessListNormalText : public testing::TestWithParam<NormalCase> {};

TEST_P(AccessListNormalText, IsTheNormalFormAndParsesBackToItself) {
    std::string sNormal;
    ASSERT_TRUE(ParseList(GetParam().m_List, GetParam().pszText, sNormal)) << sNormal;
    EXPECT_EQ(sNormal, GetParam().pszNormal);
    std::string sAgain;
    ASSERT_TRUE(ParseList(GetParam().m_List, sNormal, sAgain)) << sAgain;
    EXPECT_EQ(sAgain, sNormal);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AccessListNormalText,
    testing::Values(
        NormalCase{"Empty", CLIENTS, "", ""},
        NormalCase{"OnlySeparators", DESTINATIONS, " ,, \t, ", ""},
        NormalCase{"IPv4Host", CLIENTS, "192.168.1.7", "192.168.1.7/32"},
        NormalCase{"IPv4Network", CLIENTS, "10.0.0.0/8", "10.0.0.0/8"},
        NormalCase{"IPv4HostBitsCleared", CLIENTS, "10.1.2.3/8", "10.0.0.0/8"},
        NormalCase{"IPv4PartOfAByte", CLIENTS, "172.31.255.255/12", "172.16.0.0/12"},
        NormalCase{"IPv4PrefixZero", CLIENTS, "1.2.3.4/0", "0.0.0.0/0"},
        NormalCase{"IPv4FullPrefix", CLIENTS, "255.255.255.255/32", "255.255.255.255/32"},
        NormalCase{"PrefixWithLeadingZeros", CLIENTS, "10.0.0.0/008", "10.0.0.0/8"},
        NormalCase{"IPv6Loopback", CLIENTS, "::1", "::1/128"},
        NormalCase{"IPv6Unspecified", CLIENTS, "::", "::/128"},
        NormalCase{"IPv6PrefixZero", CLIENTS, "2001:db8::1/0", "::/0"},
        NormalCase{"IPv6Network", CLIENTS, "fd00::/8", "fd00::/8"},
        NormalCase{"IPv6UpperCaseAndLeadingZeros", CLIENTS, "FD00:0000:0:0:0:0:0:00A1",
                   "fd00::a1/128"},
        NormalCase{"IPv6FirstOfTwoLongestRuns", CLIENTS, "2001:db8:0:0:1:0:0:1",
                   "2001:db8::1:0:0:1/128"},
        NormalCase{"IPv6LongerRunWins", CLIENTS, "2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},
        NormalCase{"IPv6OneZeroGroupStays", CLIENTS, "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7/128"},
        NormalCase{"IPv6GapForOneGroup", CLIENTS, "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128"},
        NormalCase{"IPv6HostBitsCleared", CLIENTS, "fe80::1:2/64", "fe80::/64"},
        NormalCase{"IPv6PartOfAByte", CLIENTS, "ffff:ffff::/17", "ffff:8000::/17"},
        NormalCase{"IPv6FullPrefix", CLIENTS, "2001:db8::1/128", "2001:db8::1/128"},
        NormalCase{"MappedIsIPv4", CLIENTS, "::ffff:10.1.2.3", "10.1.2.3/32"},
        NormalCase{"MappedInHexIsIPv4", CLIENTS, "::FFFF:a01:203", "10.1.2.3/32"},
        NormalCase{"MappedNetworkIsIPv4", CLIENTS, "::ffff:10.0.0.0/104", "10.0.0.0/8"},
        NormalCase{"MappedRangeIsEveryIPv4", CLIENTS, "::ffff:0:0/96", "0.0.0.0/0"},
        NormalCase{"WiderThanMappedStaysIPv6", CLIENTS, "::ffff:10.0.0.0/95", "::fffe:0:0/95"},
        NormalCase{"CompatibleStaysIPv6", CLIENTS, "::1.2.3.4", "::102:304/128"},
        NormalCase{"ListInItsOrder", CLIENTS, "10.0.0.0/8, ::1", "10.0.0.0/8, ::1/128"},
        NormalCase{"CommasAndBlanks", CLIENTS, " 10.0.0.1,,10.0.0.2 \t10.0.0.3 , 10.0.0.1,",
                   "10.0.0.1/32, 10.0.0.2/32, 10.0.0.3/32, 10.0.0.1/32"},
        NormalCase{"IPv4Port", DESTINATIONS, "127.0.0.1:1081", "127.0.0.1/32:1081"},
        NormalCase{"IPv4PortRange", DESTINATIONS, "127.0.0.1:1081-1083", "127.0.0.1/32:1081-1083"},
        NormalCase{"IPv4NetworkPort", DESTINATIONS, "10.0.0.0/8:443", "10.0.0.0/8:443"},
        NormalCase{"IPv4InBrackets", DESTINATIONS, "[10.0.0.1]:80", "10.0.0.1/32:80"},
        NormalCase{"IPv6Port", DESTINATIONS, "[::1]:22", "[::1/128]:22"},
        NormalCase{"IPv6NetworkPort", DESTINATIONS, "[fd00::/8]:443", "[fd00::/8]:443"},
        NormalCase{"IPv6InBracketsWithoutPort", DESTINATIONS, "[::1]", "::1/128"},
        NormalCase{"IPv6WithoutBracketsHasNoPort", DESTINATIONS, "::1:80", "::1:80/128"},
        NormalCase{"MappedWithPortIsIPv4", DESTINATIONS, "[::ffff:1.2.3.4]:80", "1.2.3.4/32:80"},
        NormalCase{"RangeOfOnePort", DESTINATIONS, "10.0.0.0/8:80-80", "10.0.0.0/8:80"},
        NormalCase{"EveryPortNamed", DESTINATIONS, "1.2.3.4:0-65535", "1.2.3.4/32:0-65535"},
        NormalCase{"DestinationsWithAndWithoutPorts", DESTINATIONS, "10.0.0.0/8 [::1]:22 ::2",
                   "10.0.0.0/8, [::1/128]:22, ::2/128"},
        NormalCase{"Ports", PORTS, "80, 443, 8000-8999", "80, 443, 8000-8999"},
        NormalCase{"PortLimits", PORTS, "0,65535 0-65535", "0, 65535, 0-65535"},
        NormalCase{"PortLeadingZeros", PORTS, "0080 08-010", "80, 8-10"},
        NormalCase{"PortRangeOfOne", PORTS, "22-22", "22"}),
    [](const testing::TestParamInfo<NormalCase>& info) { return info.param.pszName; });

struct BadCase {
    const char* pszName;
    EList m_List;
    const char* pszText;
    const char* pszBadEntry;
};

class AccessListBadEntry : public testing::TestWithParam<BadCase> {};

TEST_P(AccessListBadEntry, IsNamed) {
    std::string sBadEntry;
    EXPECT_FALSE(ParseList(GetParam().m_List, GetParam().pszText, sBadEntry));
    EXPECT_EQ(sBadEntry, GetParam().pszBadEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AccessListBadEntry,
    testing::Values(
        BadCase{"QuadOver255", CLIENTS, "300.1.1.1", "300.1.1.1"},
        BadCase{"IPv4PrefixOver32", CLIENTS, "10.0.0.0/33", "10.0.0.0/33"},
        BadCase{"IPv6PrefixOver128", CLIENTS, "::1/129", "::1/129"},
        BadCase{"NegativePrefix", CLIENTS, "10.0.0.0/-1", "10.0.0.0/-1"},
        BadCase{"EmptyPrefix", CLIENTS, "10.0.0.0/", "10.0.0.0/"},
        BadCase{"PrefixAlone", CLIENTS, "/8", "/8"},
        BadCase{"PrefixWithSign", CLIENTS, "10.0.0.0/+8", "10.0.0.0/+8"},
        BadCase{"Name", CLIENTS, "localhost", "localhost"},
        BadCase{"DottedName", DESTINATIONS, "example.com:80", "example.com:80"},
        BadCase{"ThreeQuads", CLIENTS, "1.2.3", "1.2.3"},
        BadCase{"FiveQuads", CLIENTS, "1.2.3.4.5", "1.2.3.4.5"},
        BadCase{"EmptyQuad", CLIENTS, "1..3.4", "1..3.4"},
        BadCase{"QuadWithLeadingZero", CLIENTS, "010.1.2.3", "010.1.2.3"},
        BadCase{"QuadWithSign", CLIENTS, "+1.2.3.4", "+1.2.3.4"},
        BadCase{"HexQuad", CLIENTS, "0x7f.0.0.1", "0x7f.0.0.1"},
        BadCase{"TwoGaps", CLIENTS, "1::2::3", "1::2::3"},
        BadCase{"NineGroups", CLIENTS, "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
        BadCase{"SevenGroups", CLIENTS, "1:2:3:4:5:6:7", "1:2:3:4:5:6:7"},
        BadCase{"GapWithEightGroups", CLIENTS, "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7:8::"},
        BadCase{"LeadingColon", CLIENTS, ":1::", ":1::"},
        BadCase{"TrailingColon", CLIENTS, "1::2:", "1::2:"},
        BadCase{"ThreeColons", CLIENTS, "1:::2", "1:::2"},
        BadCase{"FiveHexDigits", CLIENTS, "12345::", "12345::"},
        BadCase{"NotHex", CLIENTS, "g::1", "g::1"},
        BadCase{"Zone", CLIENTS, "fe80::1%eth0", "fe80::1%eth0"},
        BadCase{"QuadNotLast", CLIENTS, "::1.2.3.4:5", "::1.2.3.4:5"},
        BadCase{"QuadBeforeGap", CLIENTS, "1.2.3.4::", "1.2.3.4::"},
        BadCase{"QuadInIPv6Over255", CLIENTS, "::ffff:1.2.3.256", "::ffff:1.2.3.256"},
        BadCase{"ClientWithPort", CLIENTS, "10.0.0.1:80", "10.0.0.1:80"},
        BadCase{"ClientIPv6WithPort", CLIENTS, "[::1]:22", "[::1]:22"},
        BadCase{"PortOver65535", DESTINATIONS, "1.2.3.4:70000", "1.2.3.4:70000"},
        BadCase{"RangeEndBelowStart", DESTINATIONS, "1.2.3.4:90-80", "1.2.3.4:90-80"},
        BadCase{"EmptyPort", DESTINATIONS, "1.2.3.4:", "1.2.3.4:"},
        BadCase{"RangeWithoutEnd", DESTINATIONS, "1.2.3.4:80-", "1.2.3.4:80-"},
        BadCase{"IPv4TwoPorts", DESTINATIONS, "1.2.3.4:80:90", "1.2.3.4:80:90"},
        BadCase{"PortAfterBracketWithoutColon", DESTINATIONS, "[::1]22", "[::1]22"},
        BadCase{"BracketNotClosed", DESTINATIONS, "[::1:22", "[::1:22"},
        BadCase{"EmptyPortAfterBracket", DESTINATIONS, "[::1]:", "[::1]:"},
        BadCase{"EmptyBrackets", DESTINATIONS, "[]", "[]"},
        BadCase{"PrefixOutsideBrackets", DESTINATIONS, "[fd00::]/8:443", "[fd00::]/8:443"},
        BadCase{"FirstBadEntryOfMany", DESTINATIONS, "10.0.0.0/8, 300.1.1.1, 10.0.0.0/33",
                "300.1.1.1"},
        BadCase{"PortsOver65535", PORTS, "80, 70000", "70000"},
        BadCase{"PortsRangeEndBelowStart", PORTS, "9000-8000", "9000-8000"},
        BadCase{"PortsNegative", PORTS, "-80", "-80"},
        BadCase{"PortsWithSign", PORTS, "+80", "+80"}, BadCase{"PortsName", PORTS, "http", "http"},
        BadCase{"PortsTwoDashes", PORTS, "1-2-3", "1-2-3"},
        BadCase{"PortsRangeWithBlanks", PORTS, "8000 - 8999", "-"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.pszName; });

TEST(AccessList, BadTextKeepsTheListThatWasParsedBefore) {
    CAddressRuleList rules;
    std::string sBadEntry;
    ASSERT_TRUE(rules.Parse("10.0.0.0/8", false, sBadEntry));
    EXPECT_FALSE(rules.Parse("::1, nonsense", false, sBadEntry));
    EXPECT_EQ(rules.GetText(), "10.0.0.0/8");
    CPortRangeList ranges;
    ASSERT_TRUE(ranges.Parse("80", sBadEntry));
    EXPECT_FALSE(ranges.Parse("443 x", sBadEntry));
    EXPECT_EQ(ranges.GetText(), "80");
}

// A socket address as a listener or a resolver gives it.
struct CSocketAddress {
    sockaddr_in6 m_Address{};  // large enough for either family
    int m_nLength = 0;
};

CSocketAddress SocketAddress(const char* pszHost, uint16_t nPort) {
    CSocketAddress address;
    if (std::strchr(pszHost, ':') == nullptr) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address.m_Address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(nPort);
        EXPECT_EQ(inet_pton(AF_INET, pszHost, &ipv4.sin_addr), 1) << pszHost;
        address.m_nLength = sizeof ipv4;
        return address;
    }
    address.m_Address.sin6_family = AF_INET6;
    address.m_Address.sin6_port = htons(nPort);
    EXPECT_EQ(inet_pton(AF_INET6, pszHost, &address.m_Address.sin6_addr), 1) << pszHost;
    address.m_nLength = sizeof address.m_Address;
    return address;
}

struct MatchCase {
    const char* pszName;
    const char* pszRules;
    const char* pszHost;
    uint16_t m_nPort;
    bool m_bMatches;
};

class AddressRuleListMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(AddressRuleListMatch, HoldsTheAddressAndPortOrNot) {
    CAddressRuleList rules;
    std::string sBadEntry;
    ASSERT_TRUE(rules.Parse(GetParam().pszRules, true, sBadEntry)) << sBadEntry;
    const CSocketAddress address = SocketAddress(GetParam().pszHost, GetParam().m_nPort);
    EXPECT_EQ(
        rules.Matches(reinterpret_cast<const sockaddr*>(&address.m_Address), address.m_nLength),
        GetParam().m_bMatches);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressRuleListMatch,
    testing::Values(MatchCase{"EmptyListHoldsNothing", "", "10.0.0.1", 80, false},
                    MatchCase{"IPv4Network", "10.0.0.0/8", "10.255.1.2", 80, true},
                    MatchCase{"IPv4OutsideNetwork", "10.0.0.0/8", "11.0.0.1", 80, false},
                    MatchCase{"IPv4LastOfPrefix", "10.0.0.0/9", "10.127.255.255", 1, true},
                    MatchCase{"IPv4FirstPastPrefix", "10.0.0.0/9", "10.128.0.0", 1, false},
                    MatchCase{"IPv4Host", "192.168.1.7", "192.168.1.7", 1, true},
                    MatchCase{"IPv4NextHost", "192.168.1.7", "192.168.1.8", 1, false},
                    MatchCase{"IPv4PrefixZero", "0.0.0.0/0", "203.0.113.9", 1, true},
                    MatchCase{"IPv4RuleNotIPv6", "0.0.0.0/0", "::1", 1, false},
                    MatchCase{"MappedClientMatchesIPv4", "10.0.0.0/8", "::ffff:10.1.2.3", 1, true},
                    MatchCase{"MappedClientOutsideIPv4", "10.0.0.0/8", "::ffff:11.1.2.3", 1, false},
                    MatchCase{"MappedRuleMatchesIPv4", "::ffff:10.1.2.3", "10.1.2.3", 1, true},
                    MatchCase{"IPv6PrefixZeroNotIPv4", "::/0", "10.1.2.3", 1, false},
                    MatchCase{"IPv6PrefixZeroNotMapped", "::/0", "::ffff:10.1.2.3", 1, false},
                    MatchCase{"IPv6PrefixZero", "::/0", "2001:db8::1", 1, true},
                    MatchCase{"IPv6Host", "::1", "::1", 1, true},
                    MatchCase{"IPv6NextHost", "::1", "::2", 1, false},
                    MatchCase{"IPv6Network", "fd00::/8", "fdff::1", 1, true},
                    MatchCase{"IPv6OutsideNetwork", "fd00::/8", "fe00::", 1, false},
                    MatchCase{"IPv6LastOfPrefix", "ffff:8000::/17", "ffff:ffff::", 1, true},
                    MatchCase{"IPv6FirstPastPrefix", "ffff:8000::/17", "ffff:7fff:ffff::", 1,
                              false},
                    MatchCase{"FirstPortOfRange", "127.0.0.1:1081-1083", "127.0.0.1", 1081, true},
                    MatchCase{"LastPortOfRange", "127.0.0.1:1081-1083", "127.0.0.1", 1083, true},
                    MatchCase{"PortBelowRange", "127.0.0.1:1081-1083", "127.0.0.1", 1080, false},
                    MatchCase{"PortAboveRange", "127.0.0.1:1081-1083", "127.0.0.1", 1084, false},
                    MatchCase{"PortOfAnotherHost", "127.0.0.1:1081-1083", "127.0.0.2", 1081, false},
                    MatchCase{"IPv6Port", "[::1]:22", "::1", 22, true},
                    MatchCase{"IPv6OtherPort", "[::1]:22", "::1", 23, false},
                    MatchCase{"IPv6NetworkPort", "[fd00::/8]:443", "fd12::1", 443, true},
                    MatchCase{"MappedDestinationPort", "1.2.3.4:80", "::ffff:1.2.3.4", 80, true},
                    MatchCase{"SecondRuleHolds", "1.2.3.4:80, 1.2.3.4:443", "1.2.3.4", 443, true},
                    MatchCase{"NoRuleHolds", "1.2.3.4:80, 1.2.3.4:443, ::1", "1.2.3.4", 22, false}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.pszName; });

TEST(AddressRuleListMatch, NeverHoldsAnotherFamilyOrAShortAddress) {
    CAddressRuleList rules;
    std::string sBadEntry;
    ASSERT_TRUE(rules.Parse("0.0.0.0/0 ::/0", false, sBadEntry));
    CSocketAddress address = SocketAddress("::1", 1);
    const auto* pAddress = reinterpret_cast<const sockaddr*>(&address.m_Address);
    EXPECT_TRUE(rules.Matches(pAddress, address.m_nLength));
    EXPECT_FALSE(rules.Matches(pAddress, sizeof(sockaddr_in)));
    EXPECT_FALSE(rules.Matches(nullptr, 0));
    address.m_Address.sin6_family = AF_UNSPEC;
    EXPECT_FALSE(rules.Matches(pAddress, address.m_nLength));
    address = SocketAddress("10.0.0.1", 1);
    EXPECT_TRUE(rules.Matches(pAddress, sizeof(sockaddr_in)));
    EXPECT_FALSE(rules.Matches(pAddress, sizeof(sockaddr_in) - 1));
}

TEST(PortRangeListMatch, HoldsThePortsOfItsRanges) {
    struct {
        const char* pszRanges;
        uint16_t m_nPort;
        bool m_bMatches;
    } const cases[] = {
        {"", 80, false},
        {"80, 443, 8000-8999", 80, true},
        {"80, 443, 8000-8999", 81, false},
        {"80, 443, 8000-8999", 443, true},
        {"80, 443, 8000-8999", 7999, false},
        {"80, 443, 8000-8999", 8000, true},
        {"80, 443, 8000-8999", 8999, true},
        {"80, 443, 8000-8999", 9000, false},
        {"0", 0, true},
        {"0", 1, false},
        {"65535", 65535, true},
        {"0-65535", 0, true},
        {"0-65535", 65535, true},
    };
    for (const auto& c : cases) {
        CPortRangeList ranges;
        std::string sBadEntry;
        ASSERT_TRUE(ranges.Parse(c.pszRanges, sBadEntry)) << sBadEntry;
        EXPECT_EQ(ranges.Matches(c.m_nPort), c.m_bMatches) << c.pszRanges << " " << c.m_nPort;
    }
}

}  // namespace
