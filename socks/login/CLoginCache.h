// The logins verified lately, so that the many connections of one client
// cost one verification: for each user the time its login expires and a
// keyed hash (HMAC-SHA256 under a random key of this process) of the name,
// the user's hash text and the password, never the password itself. A
// changed hash in a file read again thus misses. Shared by every session of
// the process, so guarded by a lock.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "net/Platform.h"
#include "net/crypto/CSystemCrypto.h"
#include "net/sync/CCriticalSection.h"
#include "socks/login/CPasswordHash.h"

class CLoginCache {
  public:
    static constexpr ULONGLONG LIFETIME_MS = 5 * 60000;
    // Beyond this many users the expired logins go, and when none has
    // expired, every one.
    static constexpr size_t MAX_LOGINS = 10000;

    // Draws the key; without one from the system nothing is kept.
    CLoginCache();
    CLoginCache(const CLoginCache&) = delete;
    CLoginCache& operator=(const CLoginCache&) = delete;

    // Whether this login was verified less than LIFETIME_MS before ullNow.
    bool Has(const std::string& sName, const CPasswordHash& hash, std::string_view sPassword,
             ULONGLONG ullNow);
    void Add(const std::string& sName, const CPasswordHash& hash, std::string_view sPassword,
             ULONGLONG ullNow);

  private:
    using CMac = std::array<BYTE, CSystemCrypto::SHA256_SIZE>;
    struct CLogin {
        CMac m_Mac;
        ULONGLONG m_ullExpires;
    };

    bool Mac(const std::string& sName, const CPasswordHash& hash, std::string_view sPassword,
             CMac& mac) const;
    void MakeRoom(ULONGLONG ullNow);

    std::array<BYTE, CSystemCrypto::SHA256_SIZE> m_Key{};
    bool m_bKeyed = false;
    CCriticalSection m_Lock;
    std::map<std::string, CLogin> m_Logins;
};
