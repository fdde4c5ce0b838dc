#include "socks/login/CLoginCache.h"

#include "net/sync/CSingleLock.h"

CLoginCache::CLoginCache() : m_bKeyed(CSystemCrypto::GenerateRandom(m_Key.data(), m_Key.size())) {}

bool CLoginCache::Has(const std::string& sName, const CPasswordHash& hash,
                      std::string_view sPassword, ULONGLONG ullNow) {
    CMac mac{};
    if (!Mac(sName, hash, sPassword, mac)) {
        return false;
    }
    CSingleLock lock(&m_Lock, TRUE);
    const auto it = m_Logins.find(sName);
    return it != m_Logins.end() && ullNow < it->second.m_ullExpires &&
           CPasswordHash::SameBytes(mac.data(), it->second.m_Mac.data(), mac.size());
}

void CLoginCache::Add(const std::string& sName, const CPasswordHash& hash,
                      std::string_view sPassword, ULONGLONG ullNow) {
    CMac mac{};
    if (!Mac(sName, hash, sPassword, mac)) {
        return;
    }
    CSingleLock lock(&m_Lock, TRUE);
    MakeRoom(ullNow);
    m_Logins[sName] = CLogin{mac, ullNow + LIFETIME_MS};
}

// The name holds no zero byte and the hash text none either, so the fields
// cannot run into each other.
bool CLoginCache::Mac(const std::string& sName, const CPasswordHash& hash,
                      std::string_view sPassword, CMac& mac) const {
    if (!m_bKeyed) {
        return false;
    }
    std::string sData = sName;
    sData += '\0';
    sData += hash.GetText();
    sData += '\0';
    sData += sPassword;
    return CSystemCrypto::HmacSha256(m_Key.data(), m_Key.size(), sData, mac.data());
}

void CLoginCache::MakeRoom(ULONGLONG ullNow) {
    if (m_Logins.size() < MAX_LOGINS) {
        return;
    }
    std::erase_if(m_Logins,
                  [ullNow](const auto& login) { return ullNow >= login.second.m_ullExpires; });
    if (m_Logins.size() >= MAX_LOGINS) {
        m_Logins.clear();
    }
}
