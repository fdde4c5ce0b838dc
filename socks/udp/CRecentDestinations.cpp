/*
 * Bounds a set of address and port pairs with a list in order of use and a hash index into it, so
 * finding, renewing and evicting need no scan.
 */
#include "socks/udp/CRecentDestinations.h"

#include <cstring>

CRecentDestinations::CRecentDestinations(size_t nMost) : m_nMost(nMost) {}

bool CRecentDestinations::MakeKey(const sockaddr* pAddress, Key& key) {
    // Clears bytes 5 to 16, which an IPv4 address leaves unset but the hash and comparison
    // include.
    key = {};
    if (pAddress->sa_family == AF_INET) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        key[0] = 4;
        std::memcpy(&key[1], &pIPv4->sin_addr, sizeof(pIPv4->sin_addr));
        std::memcpy(&key[17], &pIPv4->sin_port, sizeof(pIPv4->sin_port));
        return true;
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* pIPv6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        key[0] = 6;
        std::memcpy(&key[1], &pIPv6->sin6_addr, sizeof(pIPv6->sin6_addr));
        std::memcpy(&key[17], &pIPv6->sin6_port, sizeof(pIPv6->sin6_port));
        return true;
    }
    return false;
}

void CRecentDestinations::Add(const sockaddr* pAddress) {
    Key key;
    if (!MakeKey(pAddress, key)) {
        return;
    }
    const auto found = m_Index.find(key);
    if (found != m_Index.end()) {
        // Splicing keeps the iterator held by the index valid.
        m_Order.splice(m_Order.end(), m_Order, found->second);
        return;
    }
    m_Index.emplace(key, m_Order.insert(m_Order.end(), key));
    if (m_Order.size() > m_nMost) {
        // Erased before the pop, which destroys the key read here. With room for 2, adding A, B,
        // A, C forgets B.
        m_Index.erase(m_Order.front());
        m_Order.pop_front();
    }
}

// Does not renew the pair; only Add changes the order.
bool CRecentDestinations::Contains(const sockaddr* pAddress) const {
    Key key;
    return MakeKey(pAddress, key) && m_Index.count(key) != 0;
}
