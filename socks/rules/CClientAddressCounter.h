// The connections open from each client address, for MaxClientsPerAddress.
// The listener takes a place for every connection it accepts; the slot that
// the connection's record holds gives it back, from a worker or from a queue
// that closes, so the count is guarded by a lock. An IPv4-mapped address is
// counted as its IPv4 address. The counter outlives every slot it gave.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "socks/protocol/CIPAddress.h"
#include "socks/rules/CClientAddressSlot.h"

class CClientAddressCounter {
  public:
    // nMaxPerAddress 0 is no limit: nothing is counted.
    explicit CClientAddressCounter(uint32_t nMaxPerAddress) : m_nMaxPerAddress(nMaxPerAddress) {}
    CClientAddressCounter(const CClientAddressCounter&) = delete;
    CClientAddressCounter& operator=(const CClientAddressCounter&) = delete;

    // A place for one more connection from the AF_INET or AF_INET6 socket
    // address, held by slot; false, with slot as it was, when that address
    // has all its places already. Another family is not counted.
    bool Take(const sockaddr* pAddress, int nLength, CClientAddressSlot& slot);
    // The limit of the places taken from now on (after a reload); the
    // connections open already keep theirs.
    void SetMaxPerAddress(uint32_t nMaxPerAddress) {
        m_nMaxPerAddress.store(nMaxPerAddress, std::memory_order_relaxed);
    }

  private:
    friend class CClientAddressSlot;
    void Give(const CIPAddress& address);

    std::atomic<uint32_t> m_nMaxPerAddress;
    CCriticalSection m_Lock;
    std::map<CIPAddress, uint32_t> m_Open;  // addresses with a connection open
};
