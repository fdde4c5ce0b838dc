#include "net/socket/CAddressList.h"

#include <algorithm>
#include <cstring>
#include <utility>

CAddressList::~CAddressList() {
    Free();
}

int CAddressList::Resolve(const char* pszHost, const char* pszService, const addrinfo& hints) {
    Free();
    const int nResult = getaddrinfo(pszHost, pszService, &hints, &m_pResolved);
    if (nResult != 0) {
        m_pResolved = nullptr;
    }
    m_pFirst = m_pResolved;
    return nResult;
}

void CAddressList::CopyIf(const CAddressList& source,
                          const std::function<bool(const addrinfo&)>& bKeep) {
    std::vector<CCopy> copies;
    for (const addrinfo* p = source.GetFirst(); p != nullptr; p = p->ai_next) {
        if (!bKeep(*p)) {
            continue;
        }
        CCopy& copy = copies.emplace_back();
        std::memset(&copy, 0, sizeof copy);
        const size_t nLength = std::min(static_cast<size_t>(p->ai_addrlen), sizeof copy.m_Address);
        std::memcpy(&copy.m_Address, p->ai_addr, nLength);
        copy.m_Info.ai_family = p->ai_family;
        copy.m_Info.ai_socktype = p->ai_socktype;
        copy.m_Info.ai_protocol = p->ai_protocol;
        copy.m_Info.ai_addrlen = p->ai_addrlen;
    }
    Free();
    m_Copies = std::move(copies);
    Link();
}

// A list that getaddrinfo made is replaced, not extended.
void CAddressList::Add(const sockaddr* pAddress, int nLength) {
    if (m_pResolved != nullptr) {
        Free();
    }
    CCopy& copy = m_Copies.emplace_back();
    std::memset(&copy, 0, sizeof copy);
    const size_t nCopied =
        std::min(static_cast<size_t>(std::max(nLength, 0)), sizeof copy.m_Address);
    std::memcpy(&copy.m_Address, pAddress, nCopied);
    copy.m_Info.ai_family = pAddress->sa_family;
    copy.m_Info.ai_socktype = SOCK_STREAM;
    copy.m_Info.ai_protocol = IPPROTO_TCP;
    copy.m_Info.ai_addrlen = static_cast<decltype(copy.m_Info.ai_addrlen)>(nCopied);
    Link();
}

// Linked once the vector no longer moves.
void CAddressList::Link() {
    for (size_t i = 0; i < m_Copies.size(); ++i) {
        m_Copies[i].m_Info.ai_addr = reinterpret_cast<sockaddr*>(&m_Copies[i].m_Address);
        m_Copies[i].m_Info.ai_next = i + 1 < m_Copies.size() ? &m_Copies[i + 1].m_Info : nullptr;
    }
    m_pFirst = m_Copies.empty() ? nullptr : &m_Copies.front().m_Info;
}

void CAddressList::Free() {
    if (m_pResolved != nullptr) {
        freeaddrinfo(m_pResolved);
        m_pResolved = nullptr;
    }
    m_Copies.clear();
    m_pFirst = nullptr;
}
