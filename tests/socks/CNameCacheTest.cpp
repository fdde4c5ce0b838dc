// What the cache of the event threads' lookups keeps and gives back.
#include <gtest/gtest.h>

#include <string>

#include "net/socket/CAddressList.h"
#include "socks/lookup/CNameCache.h"

namespace {

void AddIPv4(CAddressList& list, uint16_t nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(0x7F000001);
    list.Add(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

uint16_t PortOf(const CAddressList& list) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(list.GetFirst()->ai_addr)->sin_port);
}

struct CKeptCase {
    const char* pszName;
    int nResult;
    DWORD dwTtl;
    bool bKept;
};

// A lifetime of zero keeps an answer out but not a failure, and a very long lifetime, here a day,
// does not keep an answer out.
const CKeptCase KEPT_CASES[] = {
    {"AnAnswerWithItsTtl", 0, 60, true},
    {"AnAnswerBeyondTheLongestTtl", 0, 86400, true},
    {"NotAnAnswerWithoutTtl", 0, 0, false},
    {"AFailureWhateverItsTtl", WSAHOST_NOT_FOUND, 0, true},
};

class NameCacheKeeps : public testing::TestWithParam<CKeptCase> {};

// Keeps the name in mixed case with port 80 and looks it up in lower case with port 8443. Neither
// case nor port may be part of the key, and the list found must carry the port asked for, not the
// one kept.
TEST_P(NameCacheKeeps, WhatTheRowSaysAndGivesItBackForAnyPortAndCase) {
    CNameCache cache;
    CAddressList answer;
    if (GetParam().nResult == 0) {
        AddIPv4(answer, 80);
    }
    cache.Keep("Host.Example", GetParam().nResult, answer, GetParam().dwTtl);
    // Starts at a value other than 0, so an answer's row passes only if Find sets the result.
    int nResult = -1;
    CAddressList found;
    ASSERT_EQ(cache.Find("host.example", "8443", nResult, found), GetParam().bKept);
    if (GetParam().bKept) {
        EXPECT_EQ(nResult, GetParam().nResult);
        EXPECT_EQ(found.GetFirst() != nullptr, GetParam().nResult == 0);
        if (GetParam().nResult == 0) {
            EXPECT_EQ(PortOf(found), 8443);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, NameCacheKeeps, testing::ValuesIn(KEPT_CASES),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A full cache turns a new name away and does not drop an older one for it. The 60 second lifetime
// must outlast the loop, or room would be made.
TEST(NameCache, OnceFullANewNameIsNotKeptWhileNoneHasRunOut) {
    CNameCache cache;
    CAddressList answer;
    AddIPv4(answer, 80);
    for (size_t i = 0; i < CNameCache::MOST_NAMES; ++i) {
        cache.Keep("name" + std::to_string(i), 0, answer, 60);
    }
    cache.Keep("one.more", 0, answer, 60);
    int nResult = 0;
    CAddressList found;
    EXPECT_FALSE(cache.Find("one.more", "80", nResult, found));
    EXPECT_TRUE(cache.Find("name0", "80", nResult, found));
}

}  // namespace
