// The one formatter of the program's lines.
#include <gtest/gtest.h>

#include <string>

#include "net/io/FormatText.h"

namespace {

// Texts are formatted in a small buffer first; longer ones are formatted again.
class FormatTextTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FormatTextTest, TextsOfEveryLengthComeOutWhole) {
    const std::string sName(GetParam(), 'n');
    EXPECT_EQ(FormatText("%s:%d", sName.c_str(), 1080), sName + ":1080");
}

INSTANTIATE_TEST_SUITE_P(Lengths, FormatTextTest,
                         ::testing::Values(0, 1, 249, 250, 251, 252, 1000, 70000),
                         ::testing::PrintToStringParamName());

}  // namespace
