// The answers of name lookups, kept for the event threads together: each for
// the lifetime its resolver gave (at most MOST_KEPT_S), a failure for
// FAILURE_KEPT_S. A name is kept without its port, so that one answer serves
// every port. Shared by the event threads; every call takes its lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/Platform.h"
#include "net/socket/CAddressList.h"

class CNameCache {
  public:
    static constexpr DWORD MOST_KEPT_S = 300;
    static constexpr DWORD FAILURE_KEPT_S = 30;
    // So that names never asked for again cannot fill the memory; once full,
    // a new answer is kept only when an old one has run out.
    static constexpr size_t MOST_NAMES = 10000;

    // True when an answer for sHost is kept: nResult is its code and, on 0,
    // addresses holds its addresses with sService's port.
    bool Find(const std::string& sHost, const std::string& sService, int& nResult,
              CAddressList& addresses);
    // Keeps a lookup's outcome: addresses for dwTtl seconds when nResult is
    // 0 (not at all for 0 seconds), a failure for FAILURE_KEPT_S.
    void Keep(const std::string& sHost, int nResult, const CAddressList& addresses, DWORD dwTtl);

  private:
    struct CEntry {
        ULONGLONG m_ullExpires;
        int m_nResult;
        std::vector<sockaddr_storage> m_Addresses;  // port 0
        std::vector<int> m_Lengths;
    };

    static std::string KeyOf(const std::string& sHost);
    void DropExpired(ULONGLONG ullNow);

    std::mutex m_Mutex;
    std::unordered_map<std::string, CEntry> m_Entries;  // guarded by m_Mutex
};
