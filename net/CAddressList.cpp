#include "net/CAddressList.h"

CAddressList::~CAddressList() {
    Free();
}

int CAddressList::Resolve(const char* pszHost, const char* pszService, const addrinfo& hints) {
    Free();
    const int nResult = getaddrinfo(pszHost, pszService, &hints, &m_pList);
    if (nResult != 0) {
        m_pList = nullptr;
    }
    return nResult;
}

void CAddressList::Free() {
    if (m_pList != nullptr) {
        freeaddrinfo(m_pList);
        m_pList = nullptr;
    }
}
