// The system's cryptography against published vectors, on each backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/crypto/CSystemCrypto.h"

namespace {

std::string Hex(const std::vector<BYTE>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string sHex;
    for (const BYTE b : bytes) {
        sHex += kDigits[b >> 4];
        sHex += kDigits[b & 0xF];
    }
    return sHex;
}

struct Pbkdf2Case {
    const char* pszName;
    const char* pszPassword;
    const char* pszSalt;
    uint32_t nIterations;
    const char* pszKey;
};

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 with 64-byte keys.
const Pbkdf2Case kPbkdf2Cases[] = {
    {"OneIteration", "passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
     "77ef317c71b845b1e30bd509112041d3a19783"},
    {"EightyThousandIterations", "Password", "NaCl", 80000,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51"
     "c9b3176a272bdebba1d078478f62b397f33c8d"},
};

class Pbkdf2Test : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2Test, DerivesThePublishedKey) {
    const Pbkdf2Case& c = GetParam();
    const std::string sSalt = c.pszSalt;
    std::vector<BYTE> key(64);
    ASSERT_TRUE(CSystemCrypto::DerivePbkdf2Sha256(c.pszPassword,
                                                  reinterpret_cast<const BYTE*>(sSalt.data()),
                                                  sSalt.size(), c.nIterations, key.data(), 64));
    EXPECT_EQ(Hex(key), c.pszKey);
}

INSTANTIATE_TEST_SUITE_P(Rfc7914, Pbkdf2Test, ::testing::ValuesIn(kPbkdf2Cases),
                         [](const ::testing::TestParamInfo<Pbkdf2Case>& info) {
                             return std::string(info.param.pszName);
                         });

TEST(Pbkdf2Test, RefusesNoIterations) {
    std::vector<BYTE> key(32);
    const BYTE salt[1] = {0};
    EXPECT_FALSE(CSystemCrypto::DerivePbkdf2Sha256("p", salt, 1, 0, key.data(), key.size()));
}

// RFC 4231, test case 2.
TEST(HmacSha256Test, GivesThePublishedMac) {
    const std::string sKey = "Jefe";
    std::vector<BYTE> mac(CSystemCrypto::SHA256_SIZE);
    ASSERT_TRUE(CSystemCrypto::HmacSha256(reinterpret_cast<const BYTE*>(sKey.data()), sKey.size(),
                                          "what do ya want for nothing?", mac.data()));
    EXPECT_EQ(Hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(GenerateRandomTest, TwoDrawsDiffer) {
    std::vector<BYTE> first(16);
    std::vector<BYTE> second(16);
    ASSERT_TRUE(CSystemCrypto::GenerateRandom(first.data(), first.size()));
    ASSERT_TRUE(CSystemCrypto::GenerateRandom(second.data(), second.size()));
    EXPECT_NE(first, second);
}

}  // namespace
