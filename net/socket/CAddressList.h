// Owner of one list of socket addresses: a getaddrinfo result, or the
// entries of another list that a test let through, so that every path out of
// a resolving operation releases it.
#pragma once

#include <functional>
#include <vector>

#include "net/Platform.h"

class CAddressList {
  public:
    CAddressList() = default;
    ~CAddressList();
    CAddressList(const CAddressList&) = delete;
    CAddressList& operator=(const CAddressList&) = delete;

    // Returns getaddrinfo's code; on 0 the list is held until destruction.
    int Resolve(const char* pszHost, const char* pszService, const addrinfo& hints);
    // Replaces the list with copies of the entries of source that bKeep
    // accepts, in their order; the copies do not depend on source.
    void CopyIf(const CAddressList& source, const std::function<bool(const addrinfo&)>& bKeep);
    // Appends a copy of a stream address (TCP), for a resolver that gives
    // its own kind of list.
    void Add(const sockaddr* pAddress, int nLength);
    const addrinfo* GetFirst() const { return m_pFirst; }

  private:
    // One copied entry with its own socket address.
    struct CCopy {
        addrinfo m_Info;
        sockaddr_storage m_Address;
    };

    void Free();
    void Link();

    addrinfo* m_pResolved = nullptr;  // as getaddrinfo returned it
    std::vector<CCopy> m_Copies;
    const addrinfo* m_pFirst = nullptr;
};
