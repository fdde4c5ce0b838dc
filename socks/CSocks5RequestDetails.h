// A SOCKS 5 request: its command, the destination in the form its ATYP
// names, and the port. A plain record, reset after every connection.
#pragma once

#include <array>
#include <cstdint>

#include "net/Platform.h"
#include "socks/SocksWire.h"

class CSocks5RequestDetails {
  public:
    BYTE m_Command = 0;
    // The wire's ATYP: ATYP_IPV4, ATYP_DOMAINNAME or ATYP_IPV6; 0 until read.
    BYTE m_AddressType = 0;
    // ATYP_IPV4: the first IPV4_ADDRESS_LENGTH bytes; ATYP_IPV6: all of them.
    // Network order.
    std::array<BYTE, IPV6_ADDRESS_LENGTH> m_Address{};
    // ATYP_DOMAINNAME: m_NameLength bytes as received, then a zero byte.
    BYTE m_NameLength = 0;
    std::array<char, MAX_DOMAIN_NAME_LENGTH + 1> m_Name{};
    uint16_t m_Port = 0;  // host order
};
