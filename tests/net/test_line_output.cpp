// The one way out of the program's lines: a standard stream, or a file that
// they are appended to.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/io/CLineOutput.h"
#include "net/io/CProfileReader.h"
#include "tests/CTempDirectory.h"

namespace {

// The bytes of a file, read while the output may still hold it open: what
// is there was flushed at once.
std::string FileText(const std::string& sPath) {
    // Binary mode keeps the line ends as they are stored, so they can be compared with LINE_END. A
    // file that cannot be opened reads as an empty text.
    std::ifstream file(sPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteText(const std::string& sPath, const std::string& sText) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before anything else opens it.
    std::ofstream(sPath, std::ios::binary) << sText;
}

TEST(LineOutput, WritesEachLineWithItsEnd) {
    CLineOutput output;
    testing::internal::CaptureStdout();
    // WriteLine takes its text as it is, percent signs included; only PrintLine treats its first
    // argument as a format.
    output.WriteLine("100% literal %s");
    output.PrintLine("port %d of %s", 1080, "localhost");
    output.WriteLine("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "100% literal %s\nport 1080 of localhost\n\n");
}

TEST(LineOutput, StandardErrorIsAStreamOfItsOwn) {
    CLineOutput output(CLineOutput::EStream::StandardError);
    testing::internal::CaptureStderr();
    // Standard output is captured as well, so a line that went to both streams would be noticed.
    testing::internal::CaptureStdout();
    output.WriteLine("to standard error");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

// In the file each line ends as a text line of the system does, so that the
// file holds what a console would have shown.
TEST(LineOutput, AFileTakesTheLinesAfterWhatItHeld) {
    const CTempDirectory directory;
    const std::string sPath = directory.PathOf("program.log");
    // The earlier text ends its own line, so the first new line starts on a fresh one. Opening
    // must append: truncating would lose this text.
    const std::string sEarlier = std::string("an earlier run") + LINE_END;
    WriteText(sPath, sEarlier);
    CLineOutput output;
    ASSERT_TRUE(output.OpenFile(sPath));
    EXPECT_EQ(output.GetFilePath(), sPath);
    // With a file open, the lines go there instead of to the stream, which has to stay empty.
    testing::internal::CaptureStdout();
    output.WriteLine("first");
    output.PrintLine("port %d", 1080);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(FileText(sPath), sEarlier + "first" + LINE_END + "port 1080" + LINE_END);
}

TEST(LineOutput, AMissingFileIsCreated) {
    const CTempDirectory directory;
    const std::string sPath = directory.PathOf("new.log");
    CLineOutput output;
    ASSERT_TRUE(output.OpenFile(sPath));
    EXPECT_EQ(FileText(sPath), "");
    output.WriteLine("line");
    EXPECT_EQ(FileText(sPath), std::string("line") + LINE_END);
}

// A file that cannot be opened leaves the lines where they went.
TEST(LineOutput, AFileThatCannotBeOpenedChangesNothing) {
    const CTempDirectory directory;
    CLineOutput output;
    // Clearing the code first means that the one checked below was set by the failed open and not
    // left by an earlier call.
    SetLastError(0);
    EXPECT_FALSE(output.OpenFile(directory.PathOf("no such folder/program.log")));
    EXPECT_TRUE(CProfileReader::IsMissingFile(GetLastError())) << GetLastError();
    EXPECT_EQ(output.GetFilePath(), "");
    testing::internal::CaptureStdout();
    output.WriteLine("still here");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still here\n");
}

TEST(LineOutput, ASecondFileTakesOverFromTheFirst) {
    const CTempDirectory directory;
    const std::string sFirst = directory.PathOf("first.log");
    const std::string sSecond = directory.PathOf("second.log");
    CLineOutput output;
    ASSERT_TRUE(output.OpenFile(sFirst));
    output.WriteLine("one");
    // The second file is opened while the first is still in use. Lines already written stay in the
    // first, and later ones go only to the second.
    ASSERT_TRUE(output.OpenFile(sSecond));
    output.WriteLine("two");
    EXPECT_EQ(output.GetFilePath(), sSecond);
    EXPECT_EQ(FileText(sFirst), std::string("one") + LINE_END);
    EXPECT_EQ(FileText(sSecond), std::string("two") + LINE_END);
}

// Lines of several threads at once, long ones among them, come out whole.
TEST(LineOutput, LinesOfSeveralThreadsStayWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 500;
    const CTempDirectory directory;
    const std::string sPath = directory.PathOf("busy.log");
    CLineOutput output;
    ASSERT_TRUE(output.OpenFile(sPath));
    auto lineOf = [](int nThread, int nLine) {
        return "thread " + std::to_string(nThread) + " line " + std::to_string(nLine) + " " +
               std::string(static_cast<size_t>(nLine % 7) * 1000, static_cast<char>('a' + nThread));
    };
    std::vector<std::thread> threads;
    for (int nThread = 0; nThread < THREADS; ++nThread) {
        // The thread number is captured by value because the loop goes on changing it; the output
        // is shared by reference, as the test needs.
        threads.emplace_back([&, nThread] {
            for (int nLine = 0; nLine < LINES; ++nLine) {
                output.WriteLine(lineOf(nThread, nLine));
            }
        });
    }
    // All writers must have ended before the file is read, or lines would be missing.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::string> expected;
    for (int nThread = 0; nThread < THREADS; ++nThread) {
        for (int nLine = 0; nLine < LINES; ++nLine) {
            expected.push_back(lineOf(nThread, nLine) + LINE_END);
        }
    }
    std::vector<std::string> written;
    const std::string sText = FileText(sPath);
    const std::string sEnd = LINE_END;
    // Each pass cuts one line with its end and continues behind it: with a one-byte end, "ab" and
    // "cd" are taken from 0 and 3, and the loop stops at 6, the size. Text after the last end
    // fails the assertion.
    for (size_t nStart = 0; nStart < sText.size();) {
        const size_t nEnd = sText.find(sEnd, nStart);
        ASSERT_NE(nEnd, std::string::npos) << "a line without its end";
        written.push_back(sText.substr(nStart, nEnd + sEnd.size() - nStart));
        nStart = nEnd + sEnd.size();
    }
    // The threads interleave differently in each run, so both lists are sorted and order is not
    // compared; a lost, doubled or mixed line still makes them differ.
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    ASSERT_EQ(written.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the lists, which hold about 12
    // million bytes.
    EXPECT_TRUE(written == expected);
}

}  // namespace
