// The address and port pairs a UDP associate's client has sent to, the most
// recent last, at most a fixed number of them: answers are taken only from
// these, and one client cannot grow the set without bound.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <string_view>
#include <unordered_map>

#include "net/Platform.h"

class CRecentDestinations {
  public:
    explicit CRecentDestinations(size_t nMost);

    // Makes the address the most recent, forgetting the oldest when full.
    // Only IPv4 and IPv6 addresses are kept.
    void Add(const sockaddr* pAddress);
    bool Contains(const sockaddr* pAddress) const;

  private:
    // The family, the address and the port.
    using Key = std::array<BYTE, 1 + 16 + 2>;
    struct SHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        }
    };

    static bool MakeKey(const sockaddr* pAddress, Key& key);

    const size_t m_nMost;
    std::list<Key> m_Order;  // oldest first
    std::unordered_map<Key, std::list<Key>::iterator, SHash> m_Index;
};
