// Owner of one getaddrinfo result list, so that every path out of a
// resolving operation releases it.
#pragma once

#include "net/Platform.h"

class CAddressList {
  public:
    CAddressList() = default;
    ~CAddressList();
    CAddressList(const CAddressList&) = delete;
    CAddressList& operator=(const CAddressList&) = delete;

    // Returns getaddrinfo's code; on 0 the list is held until destruction.
    int Resolve(const char* pszHost, const char* pszService, const addrinfo& hints);
    const addrinfo* GetFirst() const { return m_pList; }

  private:
    void Free();

    addrinfo* m_pList = nullptr;
};
