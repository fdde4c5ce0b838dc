// What the resolver's tests share: a port and its resolver, the answers
// recorded as they come, and rounds of the port until enough have come.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/event/CNameResolver.h"
#include "net/sync/CDeadline.h"

// How long an answer that must come is waited for; how long one that must
// not come is given to come wrongly.
inline constexpr DWORD ANSWER_MS = 20000;
inline constexpr DWORD QUIET_MS = 300;

struct CRecordedAnswer {
    int nResult;
    std::vector<std::string> addresses;  // "family:port" is enough to tell them apart
    DWORD dwTtl;
};

class ResolverTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_Port.Create()); }

    void Open(const std::string& sServers = std::string()) {
        ASSERT_TRUE(m_Resolver.Open(sServers)) << WSAGetLastError();
    }

    std::unique_ptr<CNameResolver::CLookup> Lookup(const std::string& sHost,
                                                   const std::string& sService = "80") {
        return m_Resolver.Lookup(sHost, sService, [this](CNameResolver::CAnswer& answer) {
            CRecordedAnswer recorded{answer.m_nResult, {}, answer.m_dwTtl};
            for (const addrinfo* p = answer.m_Addresses.GetFirst(); p != nullptr; p = p->ai_next) {
                recorded.addresses.push_back(Describe(*p));
            }
            m_Answers.push_back(recorded);
        });
    }

    // Rounds of the port until nCount answers have come or dwLimit has passed.
    void WaitForAnswers(size_t nCount, DWORD dwLimit = ANSWER_MS) {
        const CDeadline deadline(dwLimit);
        while (m_Answers.size() < nCount && !deadline.HasPassed()) {
            ASSERT_TRUE(m_Port.Wait(deadline.Remaining()));
        }
    }

    static std::string Describe(const addrinfo& entry) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
        std::string sFamily = entry.ai_family == AF_INET6 ? "IPv6" : "IPv4";
        return sFamily + ":" + std::to_string(ntohs(pIPv4->sin_port));
    }

    CEventPort m_Port;
    CNameResolver m_Resolver{m_Port};
    std::vector<CRecordedAnswer> m_Answers;
};
