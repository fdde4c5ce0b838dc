// The destination rules: the filter's table of addresses and ports, the
// choice among a name's addresses, and what a client gets when a request
// meets them, before any connection is made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/io/FormatText.h"
#include "net/socket/CAddressList.h"
#include "socks/rules/CDestinationFilter.h"
#include "tests/socks/CClientHarness.h"

namespace {

// Every "{port}" in sText becomes nPort.
std::string WithPort(std::string sText, uint16_t nPort) {
    const std::string sMark = "{port}";
    for (size_t n = sText.find(sMark); n != std::string::npos; n = sText.find(sMark)) {
        sText.replace(n, sMark.size(), std::to_string(nPort));
    }
    return sText;
}

// The three rule lists as the text a setting would hold. "{port}" may stand in any of them for a
// port known only when the test runs, such as that of the harness's listener.
struct CRules {
    const char* pszAllow;
    const char* pszDeny;
    const char* pszPorts;

    // Parses the texts into the settings. It must run before a harness serves with these settings,
    // because the worker thread reads them. The assertions leave only this method when a text does
    // not parse; the calling test goes on, with the failure recorded.
    void ApplyTo(CSocksServerSettings& settings, uint16_t nPort) const {
        std::string sBad;
        ASSERT_TRUE(settings.m_AllowDestinations.Parse(WithPort(pszAllow, nPort), true, sBad));
        ASSERT_TRUE(settings.m_DenyDestinations.Parse(WithPort(pszDeny, nPort), true, sBad));
        ASSERT_TRUE(settings.m_AllowDestinationPorts.Parse(WithPort(pszPorts, nPort), sBad));
    }
};

sockaddr_in6 SocketAddress(const char* pszAddress, uint16_t nPort) {
    sockaddr_in6 address{};
    auto* pIPv4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, pszAddress, &pIPv4->sin_addr) == 1) {
        pIPv4->sin_family = AF_INET;
        pIPv4->sin_port = htons(nPort);
    } else {
        // An EXPECT, since an ASSERT can stand only in a function that returns void. The text is
        // added to the failure so that a mistyped case can be found.
        EXPECT_EQ(inet_pton(AF_INET6, pszAddress, &address.sin6_addr), 1) << pszAddress;
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(nPort);
    }
    return address;
}

// One row of the filter's table: rules, a destination and the verdict. The name becomes the end of
// the test's name, so it has to be unique within the table and made of letters and digits.
struct CFilterCase {
    const char* pszName;
    CRules rules;
    const char* pszAddress;
    uint16_t nPort;
    bool bAllowed;
};

class DestinationFilter : public ::testing::TestWithParam<CFilterCase> {};

// Asks the filter directly, with no socket involved. A destination passes when no deny entry
// matches it and when each allow list that has entries matches it; a list without entries does not
// restrict.
TEST_P(DestinationFilter, AllowsWhatNoDenyHoldsAndEachAllowListSetHolds) {
    const CFilterCase& c = GetParam();
    CSocksServerSettings settings;
    // No row of this table uses "{port}", so the port given here has no effect.
    c.rules.ApplyTo(settings, 0);
    const sockaddr_in6 address = SocketAddress(c.pszAddress, c.nPort);
    // The length has to fit the family: an IPv4 address is handed over as a sockaddr_in, although
    // the buffer behind it is the larger sockaddr_in6.
    const int nLength = address.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(address);
    EXPECT_EQ(
        CDestinationFilter(settings).Allows(reinterpret_cast<const sockaddr*>(&address), nLength),
        c.bAllowed);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DestinationFilter,
    ::testing::Values(
        CFilterCase{"NoRulesAllowIPv4", {"", "", ""}, "192.0.2.1", 80, true},
        CFilterCase{"NoRulesAllowIPv6", {"", "", ""}, "2001:db8::1", 22, true},
        CFilterCase{"DeniedHost", {"", "127.0.0.1", ""}, "127.0.0.1", 80, false},
        CFilterCase{"DeniedHostMapped", {"", "127.0.0.1", ""}, "::ffff:127.0.0.1", 80, false},
        CFilterCase{"BesideTheDeniedHost", {"", "127.0.0.1", ""}, "127.0.0.2", 80, true},
        CFilterCase{"DeniedNetwork", {"", "169.254.0.0/16", ""}, "169.254.169.254", 80, false},
        CFilterCase{"DeniedPortRange", {"", "127.0.0.1:1081-1083", ""}, "127.0.0.1", 1083, false},
        CFilterCase{
            "BesideTheDeniedRange", {"", "127.0.0.1:1081-1083", ""}, "127.0.0.1", 1080, true},
        CFilterCase{"DeniedIPv6Host", {"", "[::1]:22", ""}, "::1", 22, false},
        CFilterCase{"InsideAllowed", {"10.0.0.0/8", "", ""}, "10.1.2.3", 443, true},
        CFilterCase{"InsideAllowedMapped", {"10.0.0.0/8", "", ""}, "::ffff:10.1.2.3", 443, true},
        CFilterCase{"OutsideAllowed", {"10.0.0.0/8", "", ""}, "11.0.0.1", 443, false},
        CFilterCase{"OtherFamilyThanAllowed", {"10.0.0.0/8", "", ""}, "::1", 443, false},
        CFilterCase{"AllowedPortOfAnAddress", {"[fd00::/8]:443", "", ""}, "fd12::1", 443, true},
        CFilterCase{"OtherPortOfAnAddress", {"[fd00::/8]:443", "", ""}, "fd12::1", 80, false},
        CFilterCase{"DenyWinsOverAllow", {"10.0.0.0/8", "10.0.0.5", ""}, "10.0.0.5", 80, false},
        CFilterCase{"AllowedPort", {"", "", "80, 443, 8000-8999"}, "192.0.2.1", 8080, true},
        CFilterCase{"OtherPort", {"", "", "80, 443, 8000-8999"}, "192.0.2.1", 22, false},
        CFilterCase{"AllowedPortOfADeniedHost", {"", "192.0.2.1", "80"}, "192.0.2.1", 80, false},
        CFilterCase{"AllEveryWay", {"0.0.0.0/0, ::/0", "", "0-65535"}, "::1", 0, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A peer calling in from a port of its own: the port list is not for it.
TEST(DestinationFilter, APeerMeetsTheAddressListsOnly) {
    struct {
        CRules rules;
        const char* pszAddress;
        bool bAllowed;
    } const cases[] = {
        {{"", "", "80"}, "192.0.2.1", true},
        {{"", "192.0.2.0/24", ""}, "192.0.2.1", false},
        {{"", "192.0.2.0/24", ""}, "::ffff:192.0.2.1", false},
        {{"", "192.0.2.1:21", ""}, "192.0.2.1", true},  // calls from another port
        {{"10.0.0.0/8", "", ""}, "192.0.2.1", false},
        {{"10.0.0.0/8", "", "80"}, "10.0.0.1", true},
    };
    for (const auto& c : cases) {
        CSocksServerSettings settings;
        c.rules.ApplyTo(settings, 0);
        // 40000 plays the peer's own port. It must differ from the 80 and 21 in the rules, or the
        // rows would no longer show that the port list is passed over.
        const sockaddr_in6 address = SocketAddress(c.pszAddress, 40000);
        const int nLength = address.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(address);
        EXPECT_EQ(CDestinationFilter(settings).AllowsPeer(
                      reinterpret_cast<const sockaddr*>(&address), nLength),
                  c.bAllowed)
            << c.pszAddress << " " << c.rules.pszAllow << " | " << c.rules.pszDeny;
    }
}

// Filters a resolved list and compares the families left over. Each outcome has at most one entry,
// so the test does not depend on the order in which the system returns the two loopback addresses.
// It does need a system that returns both.
TEST(DestinationFilter, ChoosesTheAllowedAddressesOfANameInTheirOrder) {
    CAddressList resolved;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With a socket type given, the resolver returns one entry for each address. Without it, an
    // address can come back once for each type, and the families counted below would repeat.
    hints.ai_socktype = SOCK_STREAM;
    // The null host: the loopback addresses of both families.
    ASSERT_EQ(resolved.Resolve(nullptr, "80", hints), 0);
    CSocksServerSettings settings;
    // The same settings serve all three rounds, so each parse has to replace the list before it.
    // Were entries added instead, the second round would deny both addresses and leave nothing
    // where AF_INET6 is expected.
    for (const char* pszDenied : {"::1", "127.0.0.1", "127.0.0.1, ::1"}) {
        CRules{"", pszDenied, ""}.ApplyTo(settings, 0);
        CAddressList allowed;
        CDestinationFilter(settings).Choose(resolved, allowed);
        std::vector<int> families;
        for (const addrinfo* p = allowed.GetFirst(); p != nullptr; p = p->ai_next) {
            families.push_back(p->ai_family);
        }
        const std::string sDenied = pszDenied;
        const std::vector<int> expected = sDenied == "::1"         ? std::vector<int>{AF_INET}
                                          : sDenied == "127.0.0.1" ? std::vector<int>{AF_INET6}
                                                                   : std::vector<int>{};
        EXPECT_EQ(families, expected) << pszDenied;
    }
}

// A request as the client sends it after the greeting, and the destination as
// the lines show it.
struct CRequestCase {
    // The end of the test's name, so unique and made of letters and digits.
    const char* pszName;
    CRules rules;
    bool bSocks5;
    Bytes address;  // ATYP and address for SOCKS 5; DSTIP for SOCKS 4
    // The host as the report writes it: a name as it was sent, an IPv4 address dotted, an IPv6
    // address as eight full groups.
    const char* pszShown;
    bool bAllowed;
};

class DestinationRules : public ::testing::TestWithParam<CRequestCase> {
  protected:
    // Builds everything the client has to say, so that one send is enough. For SOCKS 5 that is the
    // greeting {5, 1, 0} followed at once by the request {5, 1, 0}, address and port. SOCKS 4 puts
    // the port before the address and ends with the zero byte of an empty user id. The port goes
    // high byte first: 40001 becomes 0x9C, 0x41.
    Bytes Request(uint16_t nPort) const {
        const CRequestCase& c = GetParam();
        const Bytes port = {static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
        return c.bSocks5 ? Bytes{5, 1, 0, 5, 1, 0} + c.address + port
                         : Bytes{4, 1} + port + c.address + Bytes{0};
    }

    CClientHarness m_Harness;
};

// Runs a whole request against the rules. The destination really listens on the requested port, so
// a connection made in spite of a rule would succeed and be noticed.
TEST_P(DestinationRules, AreMetBeforeAnyConnection) {
    const CRequestCase& c = GetParam();
    const uint16_t nPort = m_Harness.DestinationPort();
    // The port is known only now, because the harness's listener picked it. The rules have to be
    // in place before Serve starts the worker that reads them.
    c.rules.ApplyTo(m_Harness.m_Settings, nPort);
    m_Harness.Serve();
    ASSERT_TRUE(m_Harness.m_Client.Send(Request(nPort)));
    // For SOCKS 5 the six bytes are the two of the method answer and the first four of the reply,
    // which puts the reply code at index 2 + 1 = 3. The rest of the reply is left unread because
    // its length depends on the address form. A SOCKS 4 reply is always eight bytes, with its code
    // at index 1.
    const Bytes reply = m_Harness.m_Client.Receive(c.bSocks5 ? 6 : 8);
    ASSERT_EQ(reply.size(), c.bSocks5 ? 6u : 8u);
    const uint8_t nReply = c.bSocks5 ? reply[3] : reply[1];
    if (c.bAllowed) {
        EXPECT_EQ(nReply, c.bSocks5 ? 0 : 90);
        EXPECT_TRUE(m_Harness.AcceptOnward());
        EXPECT_TRUE(m_Harness.m_Sink.Messages().empty());
        return;
    }
    EXPECT_EQ(nReply, c.bSocks5 ? 2 : 91);  // connection not allowed by ruleset
    EXPECT_TRUE(m_Harness.m_Client.WaitClosed());
    // The worker has to be finished before the sink is compared; until then the report may not be
    // complete.
    ASSERT_TRUE(m_Harness.JoinWithin(5000));
    // A short wait is enough, since the worker has ended and a connection it had made would
    // already be waiting at the listener.
    EXPECT_FALSE(m_Harness.AcceptOnward(200));
    EXPECT_EQ(m_Harness.m_Sink.Messages(),
              (std::vector<std::string>{FormatText(
                  "CSocksClient::SetupOutboundDetails, Refusing a connection not allowed by the "
                  "destination rules, client:127.0.0.1, remote host:%s:%d",
                  c.pszShown, nPort)}));
}

// Address type 1, then the four bytes of 127.0.0.1.
const Bytes LOOPBACK = {1, 127, 0, 0, 1};
const Bytes MAPPED_LOOPBACK = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
// The same sixteen bytes as text; the last two groups, 7F00 and 0001, are 127.0.0.1.
const char* const MAPPED_SHOWN = "0000:0000:0000:0000:0000:FFFF:7F00:0001";

// The denied name sends address type 3, the length 9 and "localhost"; both loopback addresses are
// denied because the name may resolve to either. "PortNotAllowed" permits port 1 alone, which the
// listener does not use. The allowed SOCKS 5 row passes all three lists at once, with a deny entry
// for a neighbouring address that must not match.
INSTANTIATE_TEST_SUITE_P(
    Requests, DestinationRules,
    ::testing::Values(
        CRequestCase{"DeniedAddress", {"", "127.0.0.1", ""}, true, LOOPBACK, "127.0.0.1", false},
        CRequestCase{"DeniedMappedAddress",
                     {"", "127.0.0.1", ""},
                     true,
                     MAPPED_LOOPBACK,
                     MAPPED_SHOWN,
                     false},
        CRequestCase{"DeniedName",
                     {"", "127.0.0.1, ::1", ""},
                     true,
                     Bytes{3, 9} + BytesOf("localhost"),
                     "localhost",
                     false},
        CRequestCase{
            "DeniedSocks4", {"", "127.0.0.1", ""}, false, {127, 0, 0, 1}, "127.0.0.1", false},
        CRequestCase{"OutsideAllowed", {"10.0.0.0/8", "", ""}, true, LOOPBACK, "127.0.0.1", false},
        CRequestCase{"DenyWinsOverAllow",
                     {"127.0.0.0/8", "127.0.0.1:{port}", ""},
                     true,
                     LOOPBACK,
                     "127.0.0.1",
                     false},
        CRequestCase{"PortNotAllowed", {"", "", "1"}, true, LOOPBACK, "127.0.0.1", false},
        CRequestCase{"AllowedAddressAndPort",
                     {"127.0.0.1:{port}", "127.0.0.2", "{port}"},
                     true,
                     LOOPBACK,
                     "127.0.0.1",
                     true},
        CRequestCase{
            "AllowedSocks4", {"127.0.0.0/8", "", ""}, false, {127, 0, 0, 1}, "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// The resolver would stop at the zero byte and connect to 127.0.0.1.
TEST(DestinationName, WithAZeroByteIsRefusedBeforeAnyLookup) {
    // The name's first part is an address where the harness really listens, on the very port
    // requested, so a lookup that stopped at the zero byte would end in a connection that
    // AcceptOnward sees.
    CClientHarness harness;
    const uint16_t nPort = harness.DestinationPort();
    // The length has to be given: 9 characters, the zero byte and 12 more make 22. Built from the
    // literal alone, the string would end at the zero byte and the test would send an ordinary
    // address.
    const Bytes name = BytesOf(std::string("127.0.0.1\0evil.example", 22));
    const Bytes request = Bytes{5, 1, 0, 3, static_cast<uint8_t>(name.size())} + name +
                          Bytes{static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
    harness.Serve();
    // The greeting is sent and answered on its own here, so that the next bytes received are the
    // reply to the request and nothing else.
    ASSERT_TRUE(harness.m_Client.Send(Bytes{5, 1, 0}));
    ASSERT_EQ(harness.m_Client.Receive(2), (Bytes{5, 0}));
    ASSERT_TRUE(harness.m_Client.Send(request));
    // A refusal has the layout of the request (version, code, reserved byte, address type, length,
    // name, port), so the expected reply is the request with its second byte changed. The zero
    // byte must come back inside the name too.
    Bytes expected = request;
    expected[1] = 4;  // host unreachable, the name and port repeated
    EXPECT_EQ(harness.m_Client.Receive(expected.size()), expected);
    EXPECT_TRUE(harness.m_Client.WaitClosed());
    ASSERT_TRUE(harness.JoinWithin(5000));
    EXPECT_FALSE(harness.AcceptOnward(200));
    // The report shows the zero byte as the four characters \x00, and the text after it is not
    // lost.
    EXPECT_EQ(harness.m_Sink.Messages(),
              (std::vector<std::string>{FormatText(
                  "CSocksClient::SetupOutboundDetails, Refusing a host name with a zero byte, "
                  "client:127.0.0.1, remote host:127.0.0.1\\x00evil.example:%d",
                  nPort)}));
}

}  // namespace
