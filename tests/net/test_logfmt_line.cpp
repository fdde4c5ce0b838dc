// The key=value lines of the traffic records: each value comes out so that a
// reader splits the line on the spaces outside quotes and gets it back.
#include <gtest/gtest.h>

#include <string>

#include "net/io/CLogfmtLine.h"

namespace {

struct SQuoting {
    const char* pszName;
    std::string sValue;
    const char* pszWritten;
};

const SQuoting kQuoting[] = {
    {"PlainWordAsIs", "alice", "alice"},
    {"AddressAndPortAsIs", "127.0.0.1:40112", "127.0.0.1:40112"},
    {"BracketedIPv6AsIs", "[::1]:443", "[::1]:443"},
    {"EmptyQuoted", "", "\"\""},
    {"SpaceQuoted", "two words", "\"two words\""},
    {"EqualsQuoted", "a=b", "\"a=b\""},
    {"QuoteEscaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"BackslashEscaped", "C:\\logs", "\"C:\\\\logs\""},
    {"NewlineEscaped", "one\ntwo", "\"one\\ntwo\""},
    {"CarriageReturnAndTabEscaped", "a\r\tb", "\"a\\r\\tb\""},
    {"ZeroByteAsHex", std::string("a\0b", 3), "\"a\\x00b\""},
    {"EscapeByteAsHex", "\x1b[31m", "\"\\x1B[31m\""},
    {"DeleteAsHex", "\x7f", "\"\\x7F\""},
    {"HighBytesAsHex", "\xc3\xa9", "\"\\xC3\\xA9\""},
};

class LogfmtQuotingTest : public ::testing::TestWithParam<SQuoting> {};

TEST_P(LogfmtQuotingTest, ValueIsWrittenSoThatItSplitsBack) {
    EXPECT_EQ(CLogfmtLine::Value(GetParam().sValue), GetParam().pszWritten);
}

INSTANTIATE_TEST_SUITE_P(Values, LogfmtQuotingTest, ::testing::ValuesIn(kQuoting),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(LogfmtLineTest, PairsFollowTheMessageInTheOrderAdded) {
    CLogfmtLine line("Relay ended");
    line.Add("user", "-").Add("host", "a b").Add("sent", uint64_t{18446744073709551615u});
    EXPECT_EQ(line.Text(), "Relay ended user=- host=\"a b\" sent=18446744073709551615");
}

}  // namespace
