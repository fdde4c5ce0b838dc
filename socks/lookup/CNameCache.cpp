#include "socks/lookup/CNameCache.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The port sits at the same place in IPv4 and IPv6 addresses.
void SetPort(sockaddr_storage& address, uint16_t nPort) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(nPort);
}

}  // namespace

// Names are the same in any case.
std::string CNameCache::KeyOf(const std::string& sHost) {
    std::string sKey = sHost;
    std::transform(sKey.begin(), sKey.end(), sKey.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return sKey;
}

bool CNameCache::Find(const std::string& sHost, const std::string& sService, int& nResult,
                      CAddressList& addresses) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Entries.find(KeyOf(sHost));
    if (found == m_Entries.end()) {
        return false;
    }
    if (found->second.m_ullExpires <= GetTickCount64()) {
        m_Entries.erase(found);
        return false;
    }
    const CEntry& entry = found->second;
    nResult = entry.m_nResult;
    const auto nPort = static_cast<uint16_t>(std::strtoul(sService.c_str(), nullptr, 10));
    for (size_t i = 0; i < entry.m_Addresses.size(); ++i) {
        sockaddr_storage address = entry.m_Addresses[i];
        SetPort(address, nPort);
        addresses.Add(reinterpret_cast<const sockaddr*>(&address), entry.m_Lengths[i]);
    }
    return true;
}

void CNameCache::Keep(const std::string& sHost, int nResult, const CAddressList& addresses,
                      DWORD dwTtl) {
    const DWORD dwKept = nResult != 0 ? FAILURE_KEPT_S : std::min(dwTtl, MOST_KEPT_S);
    if (dwKept == 0) {
        return;
    }
    CEntry entry{GetTickCount64() + ULONGLONG{dwKept} * 1000, nResult, {}, {}};
    for (const addrinfo* p = addresses.GetFirst(); nResult == 0 && p != nullptr; p = p->ai_next) {
        sockaddr_storage address{};
        const size_t nLength = std::min(static_cast<size_t>(p->ai_addrlen), sizeof address);
        std::memcpy(&address, p->ai_addr, nLength);
        SetPort(address, 0);
        entry.m_Addresses.push_back(address);
        entry.m_Lengths.push_back(static_cast<int>(nLength));
    }
    std::lock_guard lock(m_Mutex);
    if (m_Entries.size() >= MOST_NAMES) {
        DropExpired(GetTickCount64());
        if (m_Entries.size() >= MOST_NAMES) {
            return;
        }
    }
    m_Entries.insert_or_assign(KeyOf(sHost), std::move(entry));
}

void CNameCache::DropExpired(ULONGLONG ullNow) {
    std::erase_if(m_Entries,
                  [ullNow](const auto& entry) { return entry.second.m_ullExpires <= ullNow; });
}
