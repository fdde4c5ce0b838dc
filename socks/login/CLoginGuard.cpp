#include "socks/login/CLoginGuard.h"

#include <functional>

#include "net/sync/CSingleLock.h"
#include "socks/login/CUserStore.h"
#include "socks/session/CSocksSession.h"

namespace {

bool AddressOf(const sockaddr* pClient, CIPAddress& address) {
    uint16_t nPort = 0;
    return address.Assign(pClient, static_cast<int>(sizeof(sockaddr_in6)), nPort);
}

bool HasZeroByte(const CSocksCredentials& credentials) {
    return credentials.m_sUsername.find('\0') != std::string::npos ||
           credentials.m_sPassword.find('\0') != std::string::npos;
}

}  // namespace

CLoginGuard::EVerdict CLoginGuard::Screen(const CSocksServerSettings& settings,
                                          const sockaddr* pClient,
                                          const CSocksCredentials& credentials, ULONGLONG ullNow) {
    CIPAddress address;
    if (AddressOf(pClient, address) && m_Failures.IsLockedOut(address, ullNow)) {
        return EVerdict::LockedOut;
    }
    if (HasZeroByte(credentials)) {
        return EVerdict::Denied;
    }
    // Both comparisons always run, so the time tells nothing about either.
    const bool bPassword =
        CSocksSession::SameInConstantTime(credentials.m_sPassword, settings.m_Password);
    const bool bUsername =
        CSocksSession::SameInConstantTime(credentials.m_sUsername, settings.m_Username);
    if (bPassword & bUsername) {
        return EVerdict::Allowed;
    }
    if (settings.m_pUsers == nullptr || settings.m_pUsers->GetCount() == 0) {
        return EVerdict::Denied;
    }
    const CPasswordHash* pHash = settings.m_pUsers->Find(credentials.m_sUsername);
    if (pHash != nullptr &&
        m_Cache.Has(credentials.m_sUsername, *pHash, credentials.m_sPassword, ullNow)) {
        return EVerdict::Allowed;
    }
    return EVerdict::Verify;
}

bool CLoginGuard::Verify(const CUserStore& users, const CSocksCredentials& credentials) {
    const std::string& sName = credentials.m_sUsername;
    CSingleLock lock(&m_VerifyLocks[std::hash<std::string>()(sName) % VERIFY_LOCKS], TRUE);
    const CPasswordHash* pHash = users.Find(sName);
    if (pHash != nullptr && m_Cache.Has(sName, *pHash, credentials.m_sPassword, GetTickCount64())) {
        return true;
    }
    if (!users.Verify(sName, credentials.m_sPassword)) {
        return false;
    }
    m_Cache.Add(sName, *pHash, credentials.m_sPassword, GetTickCount64());
    return true;
}

bool CLoginGuard::Fail(const sockaddr* pClient, ULONGLONG ullNow) {
    CIPAddress address;
    return AddressOf(pClient, address) && m_Failures.Fail(address, ullNow);
}
