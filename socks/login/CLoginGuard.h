// What makes a user name / password login cost a guesser: the lock-out of a
// client address after its failures, and the cache of verified logins, both
// for the whole process (a users file read again keeps them). The session
// asks Screen first, which decides without a password hash when it can; a
// hash is verified on a worker only (Verify), never on an event thread.
// Thread-safe: every session of every thread shares one guard.
#pragma once

#include <array>
#include <string>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "socks/CSocksServerSettings.h"
#include "socks/login/CLoginCache.h"
#include "socks/login/CLoginFailures.h"
#include "socks/protocol/CSocksCredentials.h"

class CUserStore;

class CLoginGuard {
  public:
    enum class EVerdict {
        Allowed,
        Denied,
        LockedOut,  // refused without a look at the password
        Verify,     // a hash of the users file decides
    };

    CLoginGuard() = default;
    CLoginGuard(const CLoginGuard&) = delete;
    CLoginGuard& operator=(const CLoginGuard&) = delete;

    // The INI's user, then a login of the users file verified lately.
    EVerdict Screen(const CSocksServerSettings& settings, const sockaddr* pClient,
                    const CSocksCredentials& credentials, ULONGLONG ullNow);
    // Blocks for the hash. Logins of one user verified at the same time run
    // one after another, so that all but the first find it in the cache.
    bool Verify(const CUserStore& users, const CSocksCredentials& credentials);
    // A login Denied or not verified; true for the failure that locks the
    // client's address out.
    bool Fail(const sockaddr* pClient, ULONGLONG ullNow);

  private:
    static constexpr size_t VERIFY_LOCKS = 16;

    CLoginFailures m_Failures;
    CLoginCache m_Cache;
    std::array<CCriticalSection, VERIFY_LOCKS> m_VerifyLocks;
};
