/*
 * Counts open connections per client address in a map under a lock: Take adds one and fills a
 * slot, whose release comes back through Give.
 */
#include "socks/rules/CClientAddressCounter.h"

#include "net/sync/CSingleLock.h"

bool CClientAddressCounter::Take(const sockaddr* pAddress, int nLength, CClientAddressSlot& slot) {
    CIPAddress address;
    uint16_t nPort = 0;
    const uint32_t nMaxPerAddress = m_nMaxPerAddress.load(std::memory_order_relaxed);
    if (nMaxPerAddress == 0 || !address.Assign(pAddress, nLength, nPort)) {
        // slot stays as it was, so this connection has nothing to give back later.
        return true;
    }
    CSingleLock lock(&m_Lock, TRUE);
    const auto it = m_Open.find(address);
    if ((it == m_Open.end() ? 0 : it->second) >= nMaxPerAddress) {
        return false;
    }
    ++m_Open[address];
    // Unlocked first, since the assignment below may release a place slot already held, and Give
    // takes this lock.
    lock.Unlock();
    slot = CClientAddressSlot(*this, address);
    return true;
}

void CClientAddressCounter::Give(const CIPAddress& address) {
    CSingleLock lock(&m_Lock, TRUE);
    const auto it = m_Open.find(address);
    if (it != m_Open.end() && --it->second == 0) {
        m_Open.erase(it);
    }
}
