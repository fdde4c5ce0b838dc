#include "socks/protocol/CUdpRequestHeader.h"

#include <cstring>

namespace {

// The address starts where it starts in a request: after four bytes.
constexpr int ADDRESS_OFFSET = REQUEST_HEADER_LENGTH;

// Two bytes in network order, as DST.PORT and RSV are.
uint16_t PortAt(const BYTE* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

bool CUdpRequestHeader::Parse(const BYTE* p, int nCount) {
    if (nCount < ADDRESS_OFFSET) {
        return false;
    }
    m_Reserved = PortAt(p);
    m_Fragment = p[UDP_FRAGMENT_OFFSET];
    m_AddressType = p[ATYP_OFFSET];
    int nAddress = 0;
    switch (m_AddressType) {
        case ATYP_IPV4:
            nAddress = IPV4_ADDRESS_LENGTH;
            break;
        case ATYP_IPV6:
            nAddress = IPV6_ADDRESS_LENGTH;
            break;
        case ATYP_DOMAINNAME:
            if (nCount <= ADDRESS_OFFSET) {
                return false;
            }
            m_NameLength = p[ADDRESS_OFFSET];
            nAddress = DOMAIN_NAME_LENGTH_SIZE + m_NameLength;
            break;
        default:
            return false;
    }
    if (nCount < ADDRESS_OFFSET + nAddress + PORT_LENGTH) {
        return false;
    }
    if (m_AddressType == ATYP_DOMAINNAME) {
        const BYTE* pName = p + ADDRESS_OFFSET + DOMAIN_NAME_LENGTH_SIZE;
        if (std::memchr(pName, 0, m_NameLength) != nullptr) {
            return false;
        }
        std::memcpy(m_Name.data(), pName, m_NameLength);
        m_Name[m_NameLength] = '\0';
    } else {
        std::memcpy(m_Address.data(), p + ADDRESS_OFFSET, static_cast<size_t>(nAddress));
    }
    m_Port = PortAt(p + ADDRESS_OFFSET + nAddress);
    m_nLength = ADDRESS_OFFSET + nAddress + PORT_LENGTH;
    return true;
}

int CUdpRequestHeader::WriteAddress(const sockaddr* pAddress, BYTE* p) {
    const void* pBytes = nullptr;
    const void* pPort = nullptr;
    int nAddress = 0;
    if (pAddress->sa_family == AF_INET) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        p[0] = ATYP_IPV4;
        pBytes = &pIPv4->sin_addr;
        pPort = &pIPv4->sin_port;
        nAddress = IPV4_ADDRESS_LENGTH;
    } else if (pAddress->sa_family == AF_INET6) {
        const auto* pIPv6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        p[0] = ATYP_IPV6;
        pBytes = &pIPv6->sin6_addr;
        pPort = &pIPv6->sin6_port;
        nAddress = IPV6_ADDRESS_LENGTH;
    } else {
        return 0;
    }
    std::memcpy(p + 1, pBytes, static_cast<size_t>(nAddress));
    std::memcpy(p + 1 + nAddress, pPort, PORT_LENGTH);
    return 1 + nAddress + PORT_LENGTH;
}
