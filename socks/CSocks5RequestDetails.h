// A SOCKS 5 request. Only the form named by m_AddressType is meaningful.
#pragma once

#include <array>
#include <cstdint>

#include "net/Platform.h"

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
        std::array<BYTE, 4> m_Address;  // network order
        uint16_t m_Port;                // host order
    };
    struct CIPv6Form {
        BYTE m_Version;
        BYTE m_Command;
        BYTE m_Reserved;
        BYTE m_AddressType;
        std::array<BYTE, 16> m_Address;  // network order
        uint16_t m_Port;                 // host order
    };
    struct CDomainNameForm {
        BYTE m_Version;
        BYTE m_Command;
        BYTE m_Reserved;
        BYTE m_AddressType;
        BYTE m_Length;
        std::array<char, 256> m_Name;  // m_Length bytes, then a zero byte
        uint16_t m_Port;               // host order
    };

    int32_t m_AddressType = 0;  // 0 until a request has been read
    CIPv4Form m_IPv4{};
    CIPv6Form m_IPv6{};
    CDomainNameForm m_DomainName{};
};
