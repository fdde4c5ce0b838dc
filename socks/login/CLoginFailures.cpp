#include "socks/login/CLoginFailures.h"

#include "net/sync/CSingleLock.h"

bool CLoginFailures::IsLockedOut(const CIPAddress& address, ULONGLONG ullNow) {
    CSingleLock lock(&m_Lock, TRUE);
    const auto it = m_Entries.find(address);
    if (it == m_Entries.end()) {
        return false;
    }
    if (HasExpired(it->second, ullNow)) {
        m_Entries.erase(it);
        return false;
    }
    return it->second.m_bLockedOut;
}

bool CLoginFailures::Fail(const CIPAddress& address, ULONGLONG ullNow) {
    CSingleLock lock(&m_Lock, TRUE);
    auto it = m_Entries.find(address);
    if (it != m_Entries.end() && HasExpired(it->second, ullNow)) {
        m_Entries.erase(it);
        it = m_Entries.end();
    }
    if (it == m_Entries.end()) {
        if (!HasRoom(ullNow)) {
            return false;
        }
        it = m_Entries.emplace(address, CEntry{ullNow, 0, false, 0}).first;
    }
    CEntry& entry = it->second;
    // Failures of verifications that began before the lock-out change nothing.
    if (entry.m_bLockedOut) {
        return false;
    }
    if (++entry.m_nCount < MAX_FAILURES) {
        return false;
    }
    entry.m_bLockedOut = true;
    entry.m_ullLockEnd = ullNow + LOCK_MS;
    return true;
}

// A lock-out ends after its time; a window without one, a minute after its
// first failure.
bool CLoginFailures::HasExpired(const CEntry& entry, ULONGLONG ullNow) {
    return entry.m_bLockedOut ? ullNow >= entry.m_ullLockEnd
                              : ullNow - entry.m_ullFirst >= WINDOW_MS;
}

bool CLoginFailures::HasRoom(ULONGLONG ullNow) {
    if (m_Entries.size() < MAX_ADDRESSES) {
        return true;
    }
    std::erase_if(m_Entries,
                  [ullNow](const auto& entry) { return HasExpired(entry.second, ullNow); });
    return m_Entries.size() < MAX_ADDRESSES;
}
