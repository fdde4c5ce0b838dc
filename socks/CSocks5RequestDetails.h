// A SOCKS 5 request. Only the form named by m_AddressType is meaningful.
#pragma once

#include <array>
#include <cstdint>

#include "net/Platform.h"
#include "socks/SocksWire.h"

// Which form of the record is filled. Not the wire's ATYP numbers: the wire
// calls IPv4 1 and IPv6 4.
constexpr int32_t ADDRESS_TYPE_IPV6 = 1;
constexpr int32_t ADDRESS_TYPE_IPV4 = 2;
constexpr int32_t ADDRESS_TYPE_DOMAINNAME = 3;

class CSocks5RequestDetails {
  public:
    struct CIPv4Form {
        BYTE m_Version;
        BYTE m_Command;
        BYTE m_Reserved;
        BYTE m_AddressType;
        std::array<BYTE, IPV4_ADDRESS_LENGTH> m_Address;  // network order
        uint16_t m_Port;                                  // host order
    };
    struct CIPv6Form {
        BYTE m_Version;
        BYTE m_Command;
        BYTE m_Reserved;
        BYTE m_AddressType;
        std::array<BYTE, IPV6_ADDRESS_LENGTH> m_Address;  // network order
        uint16_t m_Port;                                  // host order
    };
    struct CDomainNameForm {
        BYTE m_Version;
        BYTE m_Command;
        BYTE m_Reserved;
        BYTE m_AddressType;
        BYTE m_Length;
        std::array<char, MAX_DOMAIN_NAME_LENGTH + 1> m_Name;  // m_Length bytes, then a zero byte
        uint16_t m_Port;                                      // host order
    };

    int32_t m_AddressType = 0;  // 0 until a request has been read
    CIPv4Form m_IPv4{};
    CIPv6Form m_IPv6{};
    CDomainNameForm m_DomainName{};
};
