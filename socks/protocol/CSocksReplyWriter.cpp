#include "socks/protocol/CSocksReplyWriter.h"

#include <algorithm>
#include <cstring>

#include "socks/protocol/SocksWire.h"

namespace {

sockaddr_in IPv4Of(const sockaddr_in6& address) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &address, sizeof(ipv4));
    return ipv4;
}

BYTE ReplyAddressType(BYTE nReplyCode, const CSocksAddress& request, const sockaddr_in6& bound) {
    if (nReplyCode != REPLY_SUCCEEDED) {
        return request.m_AddressType;
    }
    return bound.sin6_family == AF_INET6 ? ATYP_IPV6 : ATYP_IPV4;
}

// BND.ADDR and BND.PORT in one family; each returns their length.
int WriteIPv4(const sockaddr_in6& bound, BYTE* p) {
    if (bound.sin6_family == AF_INET) {
        const sockaddr_in ipv4 = IPv4Of(bound);
        std::memcpy(p, &ipv4.sin_addr, IPV4_ADDRESS_LENGTH);
        std::memcpy(p + IPV4_ADDRESS_LENGTH, &ipv4.sin_port, PORT_LENGTH);
    }
    return IPV4_ADDRESS_LENGTH + PORT_LENGTH;
}

int WriteIPv6(const sockaddr_in6& bound, BYTE* p) {
    if (bound.sin6_family == AF_INET6) {
        std::memcpy(p, &bound.sin6_addr, IPV6_ADDRESS_LENGTH);
        std::memcpy(p + IPV6_ADDRESS_LENGTH, &bound.sin6_port, PORT_LENGTH);
    }
    return IPV6_ADDRESS_LENGTH + PORT_LENGTH;
}

// A failure reply to a name repeats the name and port that were asked for.
int WriteRequestedName(const CSocksAddress& request, BYTE* p) {
    p[0] = request.m_NameLength;
    BYTE* pName = p + DOMAIN_NAME_LENGTH_SIZE;
    std::memcpy(pName, request.m_Name.data(), request.m_NameLength);
    const uint16_t nPort = htons(request.m_Port);
    std::memcpy(pName + request.m_NameLength, &nPort, PORT_LENGTH);
    return DOMAIN_NAME_LENGTH_SIZE + request.m_NameLength + PORT_LENGTH;
}

}  // namespace

int CSocksReplyWriter::WriteSocks5Reply(BYTE nReplyCode, const CSocksAddress& request,
                                        const sockaddr_in6& bound, BYTE* pReply) {
    std::fill(pReply, pReply + MAX_REPLY_LENGTH, BYTE{0});
    pReply[0] = SOCKS5_VERSION;
    pReply[COMMAND_OFFSET] = nReplyCode;
    pReply[2] = RESERVED;
    BYTE* pAddress = pReply + REQUEST_HEADER_LENGTH;
    switch (ReplyAddressType(nReplyCode, request, bound)) {
        case ATYP_IPV4:
            pReply[ATYP_OFFSET] = ATYP_IPV4;
            return REQUEST_HEADER_LENGTH + WriteIPv4(bound, pAddress);
        case ATYP_IPV6:
            pReply[ATYP_OFFSET] = ATYP_IPV6;
            return REQUEST_HEADER_LENGTH + WriteIPv6(bound, pAddress);
        default:
            pReply[ATYP_OFFSET] = ATYP_DOMAINNAME;
            return REQUEST_HEADER_LENGTH + WriteRequestedName(request, pAddress);
    }
}

int CSocksReplyWriter::WriteSocks4Reply(bool bGranted, const sockaddr_in6& address, BYTE* pReply) {
    std::fill(pReply, pReply + SOCKS4_REPLY_LENGTH, BYTE{0});
    pReply[0] = SOCKS4_REPLY_VERSION;
    pReply[1] = bGranted ? SOCKS4_GRANTED : SOCKS4_REJECTED;
    std::memcpy(pReply + SOCKS4_PORT_OFFSET, &address.sin6_port, PORT_LENGTH);
    if (address.sin6_family == AF_INET) {
        const sockaddr_in ipv4 = IPv4Of(address);
        std::memcpy(pReply + SOCKS4_ADDRESS_OFFSET, &ipv4.sin_addr, SOCKS4_ADDRESS_LENGTH);
    }
    return SOCKS4_REPLY_LENGTH;
}
