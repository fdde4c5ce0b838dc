// Where each message ends: every shorter prefix needs more, the whole is
// complete at its length whatever follows, and a malformed one is refused as
// soon as the byte that makes it so is in.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "socks/protocol/CSocksMessageParser.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

using ParseFunction = std::function<CParseResult(const Bytes&, int)>;

// The request is a local that is thrown away: the wrapper gives the parser the signature of
// ParseFunction, so that a table row can name it and the test can judge the returned state and
// length. A fresh request per call also keeps one prefix's parse from influencing the next.
CParseResult ParseConnectionRequest(const Bytes& data, int nCount) {
    CSocksConnectionRequest request;
    return CSocksMessageParser::ParseConnectionRequest(request, data.data(), nCount);
}

CParseResult ParseSocks4aHostName(const Bytes& data, int nCount) {
    CSocksConnectionRequest request;
    return CSocksMessageParser::ParseSocks4aHostName(request, data.data(), nCount);
}

CParseResult ParseUserAuthentication(const Bytes& data, int nCount) {
    CSocksCredentials credentials;
    return CSocksMessageParser::ParseUserAuthentication(credentials, data.data(), nCount);
}

CParseResult ParseRequestDetails(const Bytes& data, int nCount) {
    CSocks5RequestDetails details;
    return CSocksMessageParser::ParseRequestDetails(details, data.data(), nCount);
}

// One message and the parser it is given to. fnParse takes the whole buffer and a count, so a
// prefix is tried by lowering the count, without a copy.
struct FramingCase {
    const char* pszName;
    ParseFunction fnParse;
    Bytes message;
    // The length at which the message is complete, or 0 for one that is
    // malformed once all of it is in.
    int nComplete;
};

class MessageFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(MessageFraming, EndsWhereItsBytesSay) {
    const FramingCase& c = GetParam();
    // In a malformed row the last byte of the message has to be the one that spoils it: {1, 0}
    // must still need more at 0 and 1 bytes and be refused at 2. A row with bytes after the bad
    // one would fail in the loop below.
    const int nEnd = c.nComplete != 0 ? c.nComplete : static_cast<int>(c.message.size());
    for (int n = 0; n < nEnd; ++n) {
        EXPECT_EQ(c.fnParse(c.message, n).m_State, CParseResult::NEED_MORE) << "at " << n;
    }
    // The surplus looks like the start of another message, so a parser that counted whatever had
    // arrived would show up here: Socks4EmptyUserId is handed 12 bytes and must still report 9
    // consumed.
    const Bytes withSurplus = c.message + Bytes{5, 1, 0};
    for (const Bytes& data : {c.message, withSurplus}) {
        const CParseResult result = c.fnParse(data, static_cast<int>(data.size()));
        if (c.nComplete == 0) {
            EXPECT_EQ(result.m_State, CParseResult::MALFORMED);
        } else {
            EXPECT_EQ(result.m_State, CParseResult::COMPLETE);
            EXPECT_EQ(result.m_nConsumed, c.nComplete);
        }
    }
}

// The lengths follow from the fields: Login is 1 + 1 + 3 + 1 + 2 = 8, RequestIPv6 is 4 + 16 + 2 =
// 22 and RequestDomainName is 4 + 1 + 3 + 2 = 10. Socks4aEndsAtTheUserId stops at 9 because the
// host name is left to ParseSocks4aHostName. A name of 255 bytes may still be ended by a zero
// byte, so it is the 256th nonzero byte that makes it too long.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageFraming,
    testing::Values(
        FramingCase{"Socks4EmptyUserId", ParseConnectionRequest, {4, 1, 0, 80, 127, 0, 0, 1, 0}, 9},
        FramingCase{"Socks4UserId", ParseConnectionRequest,
                    Bytes{4, 2, 0, 80, 127, 0, 0, 1} + BytesOf("bob") + Bytes{0}, 12},
        FramingCase{"Socks4aEndsAtTheUserId", ParseConnectionRequest,
                    Bytes{4, 1, 0, 80, 0, 0, 0, 1, 0} + BytesOf("example.org") + Bytes{0}, 9},
        FramingCase{"Socks4aHostName", ParseSocks4aHostName, BytesOf("example.org") + Bytes{0}, 12},
        FramingCase{"Socks4aEmptyHostName", ParseSocks4aHostName, {0}, 1},
        FramingCase{"Socks4aLongestHostName", ParseSocks4aHostName, Bytes(255, 'n') + Bytes{0},
                    256},
        FramingCase{"Socks4aHostNameTooLong", ParseSocks4aHostName, Bytes(256, 'n'), 0},
        FramingCase{"GreetingTwoMethods", ParseConnectionRequest, {5, 2, 0, 2}, 4},
        FramingCase{"GreetingNoMethod", ParseConnectionRequest, {5, 0}, 2},
        FramingCase{"Login", ParseUserAuthentication,
                    Bytes{1, 3} + BytesOf("bob") + Bytes{2} + BytesOf("pw"), 8},
        FramingCase{"LoginVersion5", ParseUserAuthentication, {5}, 0},
        FramingCase{"LoginEmptyUser", ParseUserAuthentication, {1, 0}, 0},
        FramingCase{"LoginEmptyPassword", ParseUserAuthentication, {1, 1, 'a', 0}, 0},
        FramingCase{"RequestIPv4", ParseRequestDetails, {5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, 10},
        FramingCase{"RequestIPv6", ParseRequestDetails,
                    Bytes{5, 1, 0, 4} + Bytes(15, 0) + Bytes{1, 0, 80}, 22},
        FramingCase{"RequestDomainName", ParseRequestDetails,
                    Bytes{5, 1, 0, 3, 3} + BytesOf("a.b") + Bytes{0, 80}, 10},
        FramingCase{"RequestEmptyDomainName", ParseRequestDetails, {5, 1, 0, 3, 0, 0, 80}, 7},
        FramingCase{"RequestAddressType2", ParseRequestDetails, {5, 1, 0, 2}, 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

// DSTIP 0.0.0.x with x not 0; 0.0.0.0 is an address, not a name's mark.
TEST(Socks4a, IsMarkedByTheLastAddressByteAlone) {
    for (const auto& [address, bSocks4a] :
         {std::pair<std::array<BYTE, 4>, bool>{{0, 0, 0, 1}, true},
          {{0, 0, 0, 255}, true},
          {{0, 0, 0, 0}, false},
          {{0, 0, 1, 1}, false},
          {{127, 0, 0, 1}, false}}) {
        CSocksConnectionRequest request;
        request.m_Socks4Address = address;
        EXPECT_EQ(CSocksMessageParser::IsSocks4aAddress(request), bSocks4a)
            << int(address[2]) << "." << int(address[3]);
    }
}

TEST(Socks4a, TheHostNameIsStoredWithoutItsZeroByte) {
    CSocksConnectionRequest request;
    // The x after the zero byte shows that the name ends at that byte and not at nCount.
    const Bytes data = BytesOf("ftp.example") + Bytes{0, 'x'};
    const CParseResult result = CSocksMessageParser::ParseSocks4aHostName(
        request, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(result.m_State, CParseResult::COMPLETE);
    EXPECT_TRUE(request.m_bSocks4a);
    EXPECT_EQ(request.m_sSocks4aHostName, "ftp.example");
}

TEST(MessageFraming, FirstByteOfAnotherProtocolNeverCompletes) {
    const Bytes data = BytesOf("GET / HTTP/1.1\r\n\r\n");
    // The first byte is 'G', neither 4 nor 5, and the parser asks for more instead of refusing it.
    // A caller therefore cannot count on MALFORMED to end such a read.
    EXPECT_EQ(ParseConnectionRequest(data, static_cast<int>(data.size())).m_State,
              CParseResult::NEED_MORE);
}

}  // namespace
