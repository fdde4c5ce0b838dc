// Where a PROXY protocol header ends and what it says: every shorter prefix
// needs more, the whole is complete at its length whatever follows, and a
// malformed one is refused as soon as the byte that makes it so is in.
#include <gtest/gtest.h>

#include <string>

#include "socks/protocol/CProxyHeaderParser.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/protocol/SocksWire.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

// Copied by length, because the signature holds a zero byte that would end a C string early.
const Bytes SIGNATURE(PROXY_V2_SIGNATURE, PROXY_V2_SIGNATURE + PROXY_V2_SIGNATURE_LENGTH);
const Bytes IPV4_ADDRESSES = {192, 0, 2, 7, 127, 0, 0, 1, 0x9C, 0x40, 0x04, 0x38};
// The same layout with 16 byte addresses, 2001:db8::7 and ::1, and the same ports: 36 bytes in
// all.
const Bytes IPV6_ADDRESSES = Bytes{0x20, 0x01, 0x0D, 0xB8} + Bytes(11, 0) + Bytes{7} +
                             Bytes(15, 0) + Bytes{1, 0x9C, 0x40, 0x04, 0x38};
// The address text writes all eight groups in full, in capitals and with dots between them, so
// each spelling of the address in the rows must come out as this one.
const std::string IPV6_CLIENT = "2001.0DB8.0000.0000.0000.0000.0000.0007:40000";
const std::string IPV4_CLIENT = "192.0.2.7:40000";
const std::string BALANCER = "";  // no address of its own: the connection's stands

// A binary header: command byte, family byte, then what its length covers.
Bytes Binary(uint8_t nCommand, uint8_t nFamily, const Bytes& rest) {
    // The length takes two bytes, high byte first, and counts only what follows the 16 byte head:
    // 216 bytes of rest give 0x00 and 0xD8.
    const auto nLength = static_cast<uint16_t>(rest.size());
    return SIGNATURE +
           Bytes{nCommand, nFamily, static_cast<uint8_t>(nLength >> 8),
                 static_cast<uint8_t>(nLength)} +
           rest;
}

struct HeaderCase {
    const char* pszName;
    Bytes header;
    // Complete: the header's length and the client it names ("" for
    // none). Malformed: 0, and nRefusedAt bytes refuse it first.
    int nComplete;
    std::string sClient;
    int nRefusedAt = 0;
};

// Takes the whole size as the expected end, so a row's bytes must stop exactly where the header
// does.
HeaderCase Complete(const char* pszName, const Bytes& header, const std::string& sClient) {
    return {pszName, header, static_cast<int>(header.size()), sClient, 0};
}

// Without nRefusedAt the row claims that only its last byte settles the matter: "PROXY TCP4" with
// its line end is refused at 12 bytes, not before.
HeaderCase Malformed(const char* pszName, const Bytes& header, int nRefusedAt = 0) {
    return {pszName, header, 0, "", nRefusedAt != 0 ? nRefusedAt : static_cast<int>(header.size())};
}

Bytes Text(const std::string& sLine) {
    return BytesOf(sLine);
}

// Gives "" for a header that names no client, which is what the BALANCER rows expect, so m_Source
// is read only when it was set.
std::string Client(const CProxyHeader& header) {
    if (!header.m_bHasSource) {
        return "";
    }
    const auto* pSource = reinterpret_cast<const sockaddr*>(&header.m_Source);
    return ClientAddressText(pSource) + ":" + std::to_string(PortOf(pSource));
}

// At 39 characters the longest plain spelling. Twice in an UNKNOWN line with two ports of five
// digits it makes 107 bytes, the longest text header; the row with 92 letters ends at 108, one too
// many.
const std::string LONGEST_IPV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// In a text header a wrong signature or line end is refused at its byte, but wrong fields only
// once the line is complete. In a binary one the version and command are judged at byte 13, the
// family at 14 and the length at 16. The longest binary header read is 4096 bytes: 16 of head and
// 4080 of rest, made of 12 address bytes and 4068 more. A length of 0x0FF1, or 4081, is therefore
// refused before any of the rest is in.
std::vector<HeaderCase> Cases() {
    return {
        Complete("TextTcp4", Text("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080\r\n"), IPV4_CLIENT),
        Complete("TextTcp6", Text("PROXY TCP6 2001:db8::7 ::1 40000 1080\r\n"), IPV6_CLIENT),
        Complete("TextTcp6UpperCaseAndFull",
                 Text("PROXY TCP6 2001:0DB8:0:0:0:0:0:7 0:0:0:0:0:0:0:1 40000 1080\r\n"),
                 IPV6_CLIENT),
        Complete("TextTcp6Mapped", Text("PROXY TCP6 ::ffff:192.0.2.7 ::1 40000 1080\r\n"),
                 "0000.0000.0000.0000.0000.FFFF.C000.0207:40000"),
        Complete("TextLongestTcp6",
                 Text("PROXY TCP6 " + LONGEST_IPV6 + " " + LONGEST_IPV6 + " 65535 65535\r\n"),
                 "FFFF.FFFF.FFFF.FFFF.FFFF.FFFF.FFFF.FFFF:65535"),
        Complete("TextPortZero", Text("PROXY TCP4 192.0.2.7 127.0.0.1 0 0\r\n"), "192.0.2.7:0"),
        Complete("TextUnknown", Text("PROXY UNKNOWN\r\n"), BALANCER),
        Complete("TextUnknownWithAnything",
                 Text("PROXY UNKNOWN " + LONGEST_IPV6 + " " + LONGEST_IPV6 + " 65535 65535\r\n"),
                 BALANCER),
        Complete("BinaryTcp4", Binary(0x21, 0x11, IPV4_ADDRESSES), IPV4_CLIENT),
        Complete("BinaryTcp6", Binary(0x21, 0x21, IPV6_ADDRESSES), IPV6_CLIENT),
        Complete("BinaryTlvsSkipped",
                 Binary(0x21, 0x11, IPV4_ADDRESSES + Bytes{0x04, 0, 3, 1, 2, 3, 0x05, 0, 1, 9}),
                 IPV4_CLIENT),
        Complete("BinaryLocal", Binary(0x20, 0x00, {}), BALANCER),
        Complete("BinaryLocalSkipsItsAddresses", Binary(0x20, 0x11, IPV4_ADDRESSES), BALANCER),
        Complete("BinaryLocalIgnoresTheFamily", Binary(0x20, 0xFF, {}), BALANCER),
        Complete("BinaryUnspecIsTheBalancer", Binary(0x21, 0x00, {}), BALANCER),
        Complete("BinaryUdpIsTheBalancer", Binary(0x21, 0x12, IPV4_ADDRESSES), BALANCER),
        Complete("BinaryUnixIsTheBalancer", Binary(0x21, 0x31, Bytes(216, 'u')), BALANCER),
        Complete("BinaryLongestRead", Binary(0x21, 0x11, IPV4_ADDRESSES + Bytes(4068, 0)),
                 IPV4_CLIENT),

        Malformed("Socks5Greeting", {5, 1, 0}, 1),
        Malformed("Socks4Request", {4, 1, 0, 80, 127, 0, 0, 1, 0}, 1),
        Malformed("TextLowerCase", Text("proxy TCP4 192.0.2.7 127.0.0.1 1 2\r\n"), 1),
        Malformed("TextBadSignature", Text("PROXX TCP4"), 5),
        Malformed("TextNoBlankAfterSignature", Text("PROXYTCP4"), 6),
        Malformed("TextLoneLineFeed", Text("PROXY UNKNOWN\n"), 14),
        Malformed("TextCarriageReturnAlone", Text("PROXY UNKNOWN\rX"), 15),
        Malformed("TextNoEndWithinItsLongest", Text("PROXY UNKNOWN " + std::string(120, 'a')),
                  PROXY_V1_MAX_LENGTH),
        Malformed("TextEndOneByteTooLate", Text("PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"),
                  PROXY_V1_MAX_LENGTH),
        Malformed("TextUnknownProtocol", Text("PROXY TCP5 192.0.2.7 127.0.0.1 40000 1080\r\n")),
        Malformed("TextUnknownRunOn", Text("PROXY UNKNOWNX\r\n")),
        Malformed("TextProtocolAlone", Text("PROXY TCP4\r\n")),
        Malformed("TextTwoBlanks", Text("PROXY TCP4  192.0.2.7 127.0.0.1 40000 1080\r\n")),
        Malformed("TextPortMissing", Text("PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n")),
        Malformed("TextFieldTooMany", Text("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080 1\r\n")),
        Malformed("TextTrailingBlank", Text("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080 \r\n")),
        Malformed("TextLeadingZeroInAddress",
                  Text("PROXY TCP4 192.0.02.7 127.0.0.1 40000 1080\r\n")),
        Malformed("TextLeadingZeroInPort", Text("PROXY TCP4 192.0.2.7 127.0.0.1 04000 1080\r\n")),
        Malformed("TextPortTooHigh", Text("PROXY TCP4 192.0.2.7 127.0.0.1 65536 1080\r\n")),
        Malformed("TextSignedPort", Text("PROXY TCP4 192.0.2.7 127.0.0.1 +4000 1080\r\n")),
        Malformed("TextTcp4WithIPv6", Text("PROXY TCP4 2001:db8::7 ::1 40000 1080\r\n")),
        Malformed("TextTcp6WithIPv4", Text("PROXY TCP6 192.0.2.7 127.0.0.1 40000 1080\r\n")),
        Malformed("TextMixedFamilies", Text("PROXY TCP4 192.0.2.7 ::1 40000 1080\r\n")),
        Malformed("TextName", Text("PROXY TCP4 localhost 127.0.0.1 40000 1080\r\n")),
        Malformed("BinaryBadSignature",
                  Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x52} +
                      Binary(0x21, 0x11, IPV4_ADDRESSES),
                  8),
        Malformed("BinaryVersionOne", Binary(0x11, 0x11, IPV4_ADDRESSES), 13),
        Malformed("BinaryUnknownCommand", Binary(0x22, 0x11, IPV4_ADDRESSES), 13),
        Malformed("BinaryUnknownFamily", Binary(0x21, 0x41, IPV4_ADDRESSES), 14),
        Malformed("BinaryUnknownTransport", Binary(0x21, 0x13, IPV4_ADDRESSES), 14),
        Malformed("BinaryTcp4AddressesCutShort", Binary(0x21, 0x11, Bytes(11, 1))),
        Malformed("BinaryTcp6AddressesCutShort", Binary(0x21, 0x21, Bytes(35, 1))),
        Malformed("BinaryLongerThanRead", SIGNATURE + Bytes{0x21, 0x11, 0x0F, 0xF1}, 16),
    };
}

class ProxyHeaderParsing : public testing::TestWithParam<HeaderCase> {};

// Finds the exact byte at which the parser decides: all shorter prefixes, the empty one included,
// must ask for more, and the deciding length must then give the verdict.
TEST_P(ProxyHeaderParsing, EndsWhereItsBytesSayAndNamesItsClient) {
    const HeaderCase& c = GetParam();
    const int nEnd = c.nComplete != 0 ? c.nComplete : c.nRefusedAt;
    // A row with nRefusedAt beyond its bytes would make the calls below read past the end of the
    // data, so it stops here.
    ASSERT_LE(nEnd, static_cast<int>(c.header.size()));
    CProxyHeader header;
    for (int n = 0; n < nEnd; ++n) {
        EXPECT_EQ(CProxyHeaderParser::Parse(header, c.header.data(), n).m_State,
                  CParseResult::NEED_MORE)
            << "at " << n;
    }
    // A client's greeting may arrive in the same read as the header. It must change neither the
    // verdict nor the count of bytes consumed, since the greeting is still to be read from there.
    const Bytes withGreeting = c.header + Bytes{5, 1, 0};
    for (const Bytes& data : {c.header, withGreeting}) {
        const CParseResult result =
            CProxyHeaderParser::Parse(header, data.data(), static_cast<int>(data.size()));
        if (c.nComplete == 0) {
            EXPECT_EQ(result.m_State, CParseResult::MALFORMED);
            // Together with the loop above this pins the refusal down: one byte fewer still needs
            // more, and these bytes are enough.
            EXPECT_EQ(CProxyHeaderParser::Parse(header, data.data(), c.nRefusedAt).m_State,
                      CParseResult::MALFORMED);
            continue;
        }
        ASSERT_EQ(result.m_State, CParseResult::COMPLETE);
        EXPECT_EQ(result.m_nConsumed, c.nComplete);
        EXPECT_EQ(Client(header), c.sClient);
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ProxyHeaderParsing, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             // The name becomes part of the test's name, so each row needs its
                             // own, made of letters, digits and underscores only.
                             return std::string(info.param.pszName);
                         });

// A record left from an earlier header tells nothing of the next.
TEST(ProxyHeaderRecord, AHeaderWithoutAClientClearsAnEarlierOne) {
    CProxyHeader header;
    const Bytes named = Binary(0x21, 0x11, IPV4_ADDRESSES);
    ASSERT_EQ(
        CProxyHeaderParser::Parse(header, named.data(), static_cast<int>(named.size())).m_State,
        CParseResult::COMPLETE);
    const Bytes local = Binary(0x20, 0x00, {});
    ASSERT_EQ(
        CProxyHeaderParser::Parse(header, local.data(), static_cast<int>(local.size())).m_State,
        CParseResult::COMPLETE);
    EXPECT_FALSE(header.m_bHasSource);
}

}  // namespace
