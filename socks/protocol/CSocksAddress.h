// An address as SOCKS 5 requests and UDP datagram headers carry it: the
// wire's ATYP, then an IPv4 or IPv6 address or a host name, and a port.
#pragma once

#include <array>
#include <cstdint>

#include "net/Platform.h"
#include "socks/protocol/SocksWire.h"

class CSocksAddress {
  public:
    // ATYP_IPV4, ATYP_DOMAINNAME or ATYP_IPV6; 0 until read.
    BYTE m_AddressType = 0;
    // ATYP_IPV4: the first IPV4_ADDRESS_LENGTH bytes; ATYP_IPV6: all of them.
    // Network order.
    std::array<BYTE, IPV6_ADDRESS_LENGTH> m_Address{};
    // ATYP_DOMAINNAME: m_NameLength bytes as received, then a zero byte.
    BYTE m_NameLength = 0;
    std::array<char, MAX_DOMAIN_NAME_LENGTH + 1> m_Name{};
    uint16_t m_Port = 0;  // host order
};
