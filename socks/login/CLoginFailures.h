// The failed logins of each client address: after MAX_FAILURES within
// WINDOW_MS the address is locked out for LOCK_MS, its logins refused
// without a hash computed. Times are ticks (GetTickCount64) that the caller
// gives. Shared by every session of the process, so guarded by a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "socks/protocol/CIPAddress.h"

class CLoginFailures {
  public:
    static constexpr uint32_t MAX_FAILURES = 5;
    static constexpr ULONGLONG WINDOW_MS = 60000;
    static constexpr ULONGLONG LOCK_MS = 60000;
    // So that guessers from ever new addresses cannot fill the memory; once
    // this many are counted, a new one is counted only when another expires.
    static constexpr size_t MAX_ADDRESSES = 100000;

    CLoginFailures() = default;
    CLoginFailures(const CLoginFailures&) = delete;
    CLoginFailures& operator=(const CLoginFailures&) = delete;

    bool IsLockedOut(const CIPAddress& address, ULONGLONG ullNow);
    // Counts a failed login; true for the one that locks the address out.
    bool Fail(const CIPAddress& address, ULONGLONG ullNow);

  private:
    struct CEntry {
        ULONGLONG m_ullFirst = 0;  // the first failure of the window
        uint32_t m_nCount = 0;
        bool m_bLockedOut = false;
        ULONGLONG m_ullLockEnd = 0;
    };

    static bool HasExpired(const CEntry& entry, ULONGLONG ullNow);
    bool HasRoom(ULONGLONG ullNow);

    CCriticalSection m_Lock;
    std::map<CIPAddress, CEntry> m_Entries;
};
