// The users file as a table of lines, and its hashes as passlib writes them.
#include <gtest/gtest.h>

#include <string>

#include "socks/login/CPasswordHash.h"
#include "socks/login/CUserStore.h"

namespace {

// passlib's pbkdf2_sha256 of "Wonder", 1000 rounds, salt "0123456789abcdef".
const std::string PASSLIB_WONDER =
    "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ";

struct GoodFile {
    const char* pszName;
    std::string sText;
    size_t nUsers;
};

const GoodFile kGoodFiles[] = {
    {"Empty", "", 0},
    {"CommentsAndBlankLines", "# users\n\n   \t\n#alice:x\n", 0},
    {"OneUser", "alice:" + PASSLIB_WONDER + "\n", 1},
    {"NoLineEndAtTheEnd", "alice:" + PASSLIB_WONDER, 1},
    {"CrLfAndBlanksAround", "  alice:" + PASSLIB_WONDER + " \r\n", 1},
    {"CommentAfterTheHash", "alice:" + PASSLIB_WONDER + " # since May\n", 1},
    {"TwoUsers", "alice:" + PASSLIB_WONDER + "\nbob:" + PASSLIB_WONDER + "\n", 2},
    {"NameWithBlanksInside", "Alice Liddell:" + PASSLIB_WONDER + "\n", 1},
    {"EmptySalt", "x:$pbkdf2-sha256$1000$$B/l/67hGDbfYQ9XeXIobCG3iRngyy0zfNlZBZ1YKKTU\n", 1},
    {"LongestName", std::string(255, 'n') + ":" + PASSLIB_WONDER, 1},
};

class UsersFileGoodTest : public ::testing::TestWithParam<GoodFile> {};

TEST_P(UsersFileGoodTest, Reads) {
    CUserStore users;
    int nLine = 0;
    std::string sWhy;
    ASSERT_TRUE(users.Parse(GetParam().sText, nLine, sWhy)) << nLine << ": " << sWhy;
    EXPECT_EQ(users.GetCount(), GetParam().nUsers);
}

INSTANTIATE_TEST_SUITE_P(Lines, UsersFileGoodTest, ::testing::ValuesIn(kGoodFiles),
                         [](const ::testing::TestParamInfo<GoodFile>& info) {
                             return std::string(info.param.pszName);
                         });

struct BadFile {
    const char* pszName;
    std::string sText;
    int nLine;
    const char* pszWhy;
};

const std::string HASH_REST = "$MDEyMzQ1Njc4OWFiY2RlZg$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ";

const BadFile kBadFiles[] = {
    {"NoColon", "# first\nalice\n", 2, "no \":\" after a user name"},
    {"EmptyName", ":" + PASSLIB_WONDER, 1, "a user name that is not 1 to 255 bytes long"},
    {"NameTooLong", std::string(256, 'n') + ":" + PASSLIB_WONDER, 1,
     "a user name that is not 1 to 255 bytes long"},
    {"ZeroByteInTheName", std::string("al\0ce:", 6) + PASSLIB_WONDER, 1,
     "a user name with a zero byte"},
    {"ClearTextPassword", "alice:Wonder", 1, "a hash of an unknown format"},
    {"OtherScheme", "alice:$pbkdf2-sha512$1000" + HASH_REST, 1, "a hash of an unknown format"},
    {"BlankAfterTheColon", "alice: " + PASSLIB_WONDER, 1, "a hash of an unknown format"},
    {"NoChecksum", "alice:$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg", 1,
     "a hash without exactly three fields after $pbkdf2-sha256$"},
    {"ExtraField", "alice:" + PASSLIB_WONDER + "$x", 1,
     "a hash without exactly three fields after $pbkdf2-sha256$"},
    {"ZeroIterations", "alice:$pbkdf2-sha256$0" + HASH_REST, 1,
     "an iteration count that is not a number from 1 to 2147483647"},
    {"LeadingZero", "alice:$pbkdf2-sha256$01000" + HASH_REST, 1,
     "an iteration count that is not a number from 1 to 2147483647"},
    {"TooManyIterations", "alice:$pbkdf2-sha256$2147483648" + HASH_REST, 1,
     "an iteration count that is not a number from 1 to 2147483647"},
    {"SignedIterations", "alice:$pbkdf2-sha256$+1000" + HASH_REST, 1,
     "an iteration count that is not a number from 1 to 2147483647"},
    {"SaltOfStandardBase64",
     "alice:$pbkdf2-sha256$1000$MDEy+zQ1$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ", 1,
     "a salt that is not adapted base64 of at most 1024 bytes"},
    {"SaltWithPadding",
     "alice:$pbkdf2-sha256$1000$MDE=$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ", 1,
     "a salt that is not adapted base64 of at most 1024 bytes"},
    {"SaltOfImpossibleLength",
     "alice:$pbkdf2-sha256$1000$MDEyM$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ", 1,
     "a salt that is not adapted base64 of at most 1024 bytes"},
    {"ShortChecksum",
     "alice:$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUb",
     1, "a checksum that is not adapted base64 of 32 bytes"},
    {"NameTwice", "alice:" + PASSLIB_WONDER + "\n\nalice:" + PASSLIB_WONDER, 3,
     "a user name given on line 1 already"},
    {"HashCutByAComment", "alice:$pbkdf2-sha256$1000$MDEy#zQ1", 1,
     "a hash without exactly three fields after $pbkdf2-sha256$"},
};

class UsersFileBadTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(UsersFileBadTest, NamesTheLineAndWhy) {
    CUserStore users;
    int nLine = 0;
    std::string sWhy;
    EXPECT_FALSE(users.Parse(GetParam().sText, nLine, sWhy));
    EXPECT_EQ(nLine, GetParam().nLine);
    EXPECT_EQ(sWhy, GetParam().pszWhy);
}

INSTANTIATE_TEST_SUITE_P(Lines, UsersFileBadTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                             return std::string(info.param.pszName);
                         });

struct PasslibCase {
    const char* pszName;
    const char* pszHash;
    const char* pszPassword;
};

// Written by passlib 1.7.4; the last salt holds both digits that differ
// from standard base64.
const PasslibCase kPasslibCases[] = {
    {"SixteenByteSalt", PASSLIB_WONDER.c_str(), "Wonder"},
    {"EmptySalt", "$pbkdf2-sha256$1000$$B/l/67hGDbfYQ9XeXIobCG3iRngyy0zfNlZBZ1YKKTU", "x"},
    {"DotAndSlash", "$pbkdf2-sha256$1$./8$FXmRFfI1Ii5dnH7NxssFhejGw6Wk3bAp.1Tpf/VfRzY", "x"},
};

class PasslibHashTest : public ::testing::TestWithParam<PasslibCase> {};

TEST_P(PasslibHashTest, VerifiesItsPasswordOnlyAndReadsBackTheSame) {
    CPasswordHash hash;
    std::string sWhy;
    ASSERT_TRUE(hash.Parse(GetParam().pszHash, sWhy)) << sWhy;
    EXPECT_TRUE(hash.Verify(GetParam().pszPassword));
    EXPECT_FALSE(hash.Verify(std::string(GetParam().pszPassword) + "!"));
    EXPECT_EQ(hash.GetText(), GetParam().pszHash);
}

INSTANTIATE_TEST_SUITE_P(Hashes, PasslibHashTest, ::testing::ValuesIn(kPasslibCases),
                         [](const ::testing::TestParamInfo<PasslibCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST(PasswordHashTest, MadeHashesHaveTheirOwnSaltAndVerify) {
    CPasswordHash first;
    CPasswordHash second;
    ASSERT_TRUE(first.Make("Wonder", 1000));
    ASSERT_TRUE(second.Make("Wonder", 1000));
    EXPECT_NE(first.GetText(), second.GetText());
    CPasswordHash read;
    std::string sWhy;
    ASSERT_TRUE(read.Parse(first.GetText(), sWhy)) << sWhy;
    EXPECT_TRUE(read.Verify("Wonder"));
    EXPECT_EQ(read.GetIterations(), 1000u);
    EXPECT_EQ(first.GetText().rfind("$pbkdf2-sha256$1000$", 0), 0u);
}

TEST(UserStoreTest, VerifiesOnlyAUserWithTheirPassword) {
    CUserStore users;
    int nLine = 0;
    std::string sWhy;
    ASSERT_TRUE(users.Parse("alice:" + PASSLIB_WONDER + "\n", nLine, sWhy));
    EXPECT_TRUE(users.Verify("alice", "Wonder"));
    EXPECT_FALSE(users.Verify("alice", "wonder"));
    EXPECT_FALSE(users.Verify("Alice", "Wonder"));
    EXPECT_FALSE(users.Verify("carol", "Wonder"));
}

}  // namespace
