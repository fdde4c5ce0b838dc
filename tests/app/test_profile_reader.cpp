// The INI reader: syntax, first-wins, defaults, and the strict integer rule.
#include <gtest/gtest.h>

#include <string>

#include "net/io/CProfileReader.h"
#include "net/io/CSystemError.h"
#include "tests/app/CTempIniFile.h"

namespace {

struct StringCase {
    const char* pszName;
    const char* pszText;
    const char* pszSection;
    const char* pszKey;
    const char* pszExpected;  // null: absent, so the default comes back
};

class ProfileStrings : public testing::TestWithParam<StringCase> {};

TEST_P(ProfileStrings, YieldsTheValueOrTheDefault) {
    const StringCase& c = GetParam();
    CProfileReader reader;
    reader.Parse(c.pszText);
    EXPECT_EQ(reader.GetProfileString(c.pszSection, c.pszKey, "dflt"),
              c.pszExpected != nullptr ? c.pszExpected : "dflt");
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ProfileStrings,
    testing::Values(
        StringCase{"Plain", "[General]\nUsername=alice\n", "General", "Username", "alice"},
        StringCase{"CaseOfNames", "[gEnErAl]\nUSERNAME=alice\n", "General", "username", "alice"},
        StringCase{"BlanksTrimmed", "  [ General ]  \n\t Username \t=  al ice \t\n", "General",
                   "Username", "al ice"},
        StringCase{"CrLfLines", "[General]\r\nUsername=alice\r\n", "General", "Username", "alice"},
        StringCase{"ByteOrderMark", "\xEF\xBB\xBF[General]\nUsername=alice", "General", "Username",
                   "alice"},
        StringCase{"FirstWins", "[General]\nUsername=first\nusername=second\n", "General",
                   "Username", "first"},
        StringCase{"FirstWinsAcrossRepeatedSection",
                   "[General]\nUsername=first\n[Other]\n[General]\nUsername=second\n", "General",
                   "Username", "first"},
        StringCase{"EmptyValueIsPresent", "[General]\nUsername=\n", "General", "Username", ""},
        StringCase{"ValueKeepsEquals", "[General]\nPassword=a=b;c#d\n", "General", "Password",
                   "a=b;c#d"},
        StringCase{"SemicolonComment", "[General]\n;Username=alice\n", "General", "Username",
                   nullptr},
        StringCase{"HashComment", "[General]\n  # Username=alice\n", "General", "Username",
                   nullptr},
        StringCase{"OtherSection", "[Other]\nUsername=alice\n", "General", "Username", nullptr},
        StringCase{"BeforeAnySection", "Username=alice\n[General]\n", "General", "Username",
                   nullptr},
        StringCase{"LineWithoutEquals", "[General]\nUsername\n", "General", "Username", nullptr},
        StringCase{"EmptyText", "", "General", "Username", nullptr}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.pszName; });

struct IntCase {
    const char* pszValue;
    bool bValid;
    UINT nExpected;
};

class ProfileInts : public testing::TestWithParam<IntCase> {};

TEST_P(ProfileInts, AcceptsOnlyDecimalNumbers) {
    const IntCase& c = GetParam();
    CProfileReader reader;
    reader.Parse(std::string("[General]\nKey=") + c.pszValue + "\n");
    UINT nValue = 12345;
    EXPECT_EQ(reader.GetProfileInt("General", "Key", 7, nValue), c.bValid) << c.pszValue;
    EXPECT_EQ(nValue, c.bValid ? c.nExpected : 12345u) << c.pszValue;
}

// The value as a test name, its signs, dots and blanks spelled out.
std::string ValueName(const testing::TestParamInfo<IntCase>& info) {
    std::string sName = *info.param.pszValue == '\0' ? "Empty" : "";
    for (const char* p = info.param.pszValue; *p != '\0'; ++p) {
        switch (*p) {
            case '+':
                sName += "Plus";
                break;
            case '-':
                sName += "Minus";
                break;
            case '.':
                sName += "Dot";
                break;
            case ' ':
                sName += "Blank";
                break;
            default:
                sName += *p;
        }
    }
    return sName;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProfileInts,
    testing::Values(IntCase{"0", true, 0}, IntCase{"1080", true, 1080}, IntCase{"+42", true, 42},
                    IntCase{"-1", true, 0xFFFFFFFF}, IntCase{"007", true, 7},
                    IntCase{"4294967295", true, 4294967295u},
                    IntCase{"-2147483648", true, 0x80000000u}, IntCase{"4294967296", false, 0},
                    IntCase{"-2147483649", false, 0}, IntCase{"99999999999999999999999", false, 0},
                    IntCase{"yes", false, 0}, IntCase{"10O", false, 0}, IntCase{"0x10", false, 0},
                    IntCase{"1.5", false, 0}, IntCase{"1 0", false, 0}, IntCase{"-", false, 0},
                    IntCase{"+-1", false, 0}, IntCase{"", false, 0}),
    ValueName);

TEST(ProfileReader, AbsentIntegerKeyYieldsTheDefault) {
    CProfileReader reader;
    reader.Parse("[General]\nOther=yes\n");
    UINT nValue = 0;
    ASSERT_TRUE(reader.GetProfileInt("General", "Port", -5, nValue));
    EXPECT_EQ(nValue, static_cast<UINT>(-5));
}

TEST(ProfileReader, LoadsAFile) {
    CTempIniFile file("[General]\nPort=2000\n");
    CProfileReader reader;
    ASSERT_TRUE(reader.Load(file.Path()));
    EXPECT_EQ(reader.GetPath(), file.Path());
    EXPECT_EQ(reader.GetProfileString("General", "Port"), "2000");
}

TEST(ProfileReader, FailedLoadGivesTheSystemErrorAndNoValues) {
    CTempIniFile file("[General]\nPort=2000\n");
    CProfileReader reader;
    ASSERT_TRUE(reader.Load(file.Path()));
    EXPECT_FALSE(reader.Load(file.Dir() + "/absent.ini"));
    EXPECT_TRUE(CProfileReader::IsMissingFile(GetLastError()));
    EXPECT_EQ(reader.GetProfileString("General", "Port"), "");
    // A directory is there but cannot be read as a file: the system's own code.
    EXPECT_FALSE(reader.Load(file.Dir()));
    const DWORD dwError = GetLastError();
    EXPECT_NE(dwError, ERROR_SUCCESS);
    EXPECT_FALSE(CProfileReader::IsMissingFile(dwError));
    EXPECT_FALSE(CSystemError::Describe(dwError).empty());
}

}  // namespace
