// One IPv4 or IPv6 address as the access rules compare it. An IPv4-mapped
// IPv6 address (::ffff:10.1.2.3, as a dual-stack socket shows an IPv4 peer)
// is its IPv4 address, so that one rule covers a host however it is reached.
// Text is read and written here rather than by the system so that every
// platform accepts the same entries and prints the same normal form.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/Platform.h"

class CIPAddress {
  public:
    static constexpr int IPV4_BITS = 32;
    static constexpr int IPV6_BITS = 128;

    // A dotted quad (four decimals 0 to 255, without leading zeros, which
    // some readers take for octal) or an IPv6 address in its usual forms:
    // hexadecimal groups, one "::", an optional dotted quad at the end. No
    // names, no zone (fe80::1%eth0). An IPv4-mapped address keeps its IPv6
    // form here: with a prefix length it may stand for an IPv6 network.
    bool Parse(std::string_view sText);
    // The address of an AF_INET or AF_INET6 socket address, an IPv4-mapped
    // one unmapped, with its port; false for another family or a length too
    // short for it.
    bool Assign(const sockaddr* pAddress, int nLength, uint16_t& nPort);

    // The socket address of this address and nPort: an IPv4 one fills the
    // first bytes of address, the rest zero.
    void GetSocketAddress(uint16_t nPort, sockaddr_in6& address) const;

    bool IsIPv6() const { return m_bIPv6; }
    bool IsIPv4Mapped() const;
    // An IPv4-mapped address becomes its IPv4 address; others stay.
    void Unmap();
    int GetBitCount() const { return m_bIPv6 ? IPV6_BITS : IPV4_BITS; }
    // Whether the first nBits bits equal those of other (of the same family).
    bool SharesPrefix(const CIPAddress& other, int nBits) const;
    // Zeroes every bit after the first nBits: the network of a prefix.
    void ClearHostBits(int nBits);
    // Dotted quad, or IPv6 in lower case with the longest run of two or more
    // zero groups written "::".
    std::string GetText() const;
    // The same family and bytes; IPv4 before IPv6, then by bytes, so that an
    // address can be the key of an ordered map.
    bool operator==(const CIPAddress& other) const = default;
    auto operator<=>(const CIPAddress& other) const = default;

  private:
    void SetBytes(bool bIPv6, const BYTE* pBytes);
    static bool ParseIPv4(std::string_view sText, BYTE* pBytes);
    static bool ParseIPv6(std::string_view sText, BYTE* pBytes);
    static int ParseGroups(std::string_view sText, bool bQuadLast, BYTE* pBytes, int nMaxBytes);
    static bool ParseGroup(std::string_view sGroup, int nSize, BYTE* pBytes);
    std::string GetIPv6Text() const;

    bool m_bIPv6 = false;
    BYTE m_Bytes[16] = {};  // network order; IPv4 in the first four
};
