// The one way out of the program's lines.
#include <gtest/gtest.h>

#include <string>

#include "net/CLineOutput.h"

namespace {

TEST(LineOutput, WritesEachLineWithItsEnd) {
    CLineOutput output;
    testing::internal::CaptureStdout();
    output.WriteLine("100% literal %s");
    output.PrintLine("port %d of %s", 1080, "localhost");
    output.WriteLine("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "100% literal %s\nport 1080 of localhost\n\n");
}

TEST(LineOutput, StandardErrorIsAStreamOfItsOwn) {
    CLineOutput output(CLineOutput::EStream::StandardError);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    output.WriteLine("to standard error");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

}  // namespace
