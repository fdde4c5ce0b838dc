#include "socks/protocol/CSocksMessageParser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "socks/protocol/SocksWire.h"

namespace {

// Network order to host order without the platform's help.
uint16_t PortAt(const BYTE* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Every byte counts, a zero byte too: a credential cut at one would match a
// shorter configured value.
std::string WholeText(const BYTE* p, int nLength) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(nLength));
}

CParseResult ParseSocks4Request(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    request.m_bSocks5 = false;
    if (nCount <= SOCKS4_USERID_OFFSET) {
        return CParseResult::NeedMore();
    }
    request.m_Socks4Version = p[0];
    request.m_Socks4Command = p[1];
    request.m_Socks4Port = PortAt(p + SOCKS4_PORT_OFFSET);
    std::memcpy(request.m_Socks4Address.data(), p + SOCKS4_ADDRESS_OFFSET, SOCKS4_ADDRESS_LENGTH);
    const BYTE* pUserId = p + SOCKS4_USERID_OFFSET;
    const BYTE* pZero = std::find(pUserId, p + nCount, BYTE{0});
    if (pZero == p + nCount) {
        return CParseResult::NeedMore();
    }
    request.m_sSocks4UserId.assign(reinterpret_cast<const char*>(pUserId), pZero - pUserId);
    return CParseResult::Complete(static_cast<int>(pZero - p) + 1);
}

CParseResult ParseMethodSelection(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    request.m_bSocks5 = true;
    request.m_Socks5Version = SOCKS5_VERSION;
    if (nCount < METHOD_SELECTION_HEADER_LENGTH) {
        return CParseResult::NeedMore();
    }
    request.m_MethodCount = p[1];
    if (nCount - METHOD_SELECTION_HEADER_LENGTH < request.m_MethodCount) {
        return CParseResult::NeedMore();
    }
    std::memcpy(request.m_Methods.data(), p + METHOD_SELECTION_HEADER_LENGTH,
                request.m_MethodCount);
    return CParseResult::Complete(METHOD_SELECTION_HEADER_LENGTH + request.m_MethodCount);
}

// ATYP 1 and 4: the header, an address of nAddress bytes, then the port.
CParseResult ParseFixedAddress(CSocks5RequestDetails& details, int nAddress, const BYTE* p,
                               int nCount) {
    const int nMessage = REQUEST_HEADER_LENGTH + nAddress + PORT_LENGTH;
    if (nCount < nMessage) {
        return CParseResult::NeedMore();
    }
    details.m_Command = p[COMMAND_OFFSET];
    std::memcpy(details.m_Address.data(), p + REQUEST_HEADER_LENGTH, nAddress);
    details.m_Port = PortAt(p + REQUEST_HEADER_LENGTH + nAddress);
    return CParseResult::Complete(nMessage);
}

// ATYP 3: the header, LEN, LEN name bytes, then the port.
CParseResult ParseDomainName(CSocks5RequestDetails& details, const BYTE* p, int nCount) {
    constexpr int nNameOffset = REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE;
    if (nCount < nNameOffset) {
        return CParseResult::NeedMore();
    }
    const int nLength = p[REQUEST_HEADER_LENGTH];
    const int nMessage = nNameOffset + nLength + PORT_LENGTH;
    if (nCount < nMessage) {
        return CParseResult::NeedMore();
    }
    details.m_Command = p[COMMAND_OFFSET];
    details.m_NameLength = p[REQUEST_HEADER_LENGTH];
    std::memcpy(details.m_Name.data(), p + nNameOffset, nLength);
    details.m_Name[nLength] = '\0';
    details.m_Port = PortAt(p + nNameOffset + nLength);
    return CParseResult::Complete(nMessage);
}

}  // namespace

CParseResult CSocksMessageParser::ParseConnectionRequest(CSocksConnectionRequest& request,
                                                         const BYTE* p, int nCount) {
    if (nCount < 1) {
        return CParseResult::NeedMore();
    }
    switch (p[0]) {
        case SOCKS4_VERSION:
            return ParseSocks4Request(request, p, nCount);
        case SOCKS5_VERSION:
            return ParseMethodSelection(request, p, nCount);
        default:
            return CParseResult::NeedMore();
    }
}

bool CSocksMessageParser::IsSocks4aAddress(const CSocksConnectionRequest& request) {
    const auto& address = request.m_Socks4Address;
    return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] != 0;
}

CParseResult CSocksMessageParser::ParseSocks4aHostName(CSocksConnectionRequest& request,
                                                       const BYTE* p, int nCount) {
    const int nLook = std::min(nCount, SOCKS4A_HOST_NAME_BUFFER);
    const BYTE* pZero = std::find(p, p + nLook, BYTE{0});
    if (pZero == p + nLook) {
        return nLook == SOCKS4A_HOST_NAME_BUFFER ? CParseResult::Malformed()
                                                 : CParseResult::NeedMore();
    }
    request.m_sSocks4aHostName.assign(reinterpret_cast<const char*>(p), pZero - p);
    request.m_bSocks4a = true;
    return CParseResult::Complete(static_cast<int>(pZero - p) + 1);
}

CParseResult CSocksMessageParser::ParseRequestDetails(CSocks5RequestDetails& details, const BYTE* p,
                                                      int nCount) {
    if (nCount < REQUEST_HEADER_LENGTH) {
        return CParseResult::NeedMore();
    }
    switch (p[ATYP_OFFSET]) {
        case ATYP_IPV4:
            details.m_AddressType = ATYP_IPV4;
            return ParseFixedAddress(details, IPV4_ADDRESS_LENGTH, p, nCount);
        case ATYP_DOMAINNAME:
            details.m_AddressType = ATYP_DOMAINNAME;
            return ParseDomainName(details, p, nCount);
        case ATYP_IPV6:
            details.m_AddressType = ATYP_IPV6;
            return ParseFixedAddress(details, IPV6_ADDRESS_LENGTH, p, nCount);
        default:
            return CParseResult::Malformed();
    }
}

// VER, ULEN, UNAME, PLEN, PASSWD: each length is found only once the bytes
// before it are in, and an empty name or password is refused at its length.
CParseResult CSocksMessageParser::ParseUserAuthentication(CSocksCredentials& credentials,
                                                          const BYTE* p, int nCount) {
    if (nCount < 1) {
        return CParseResult::NeedMore();
    }
    if (p[0] != USER_AUTHENTICATION_VERSION) {
        return CParseResult::Malformed();
    }
    constexpr int nUserOffset = USER_AUTHENTICATION_USERNAME_OFFSET;
    if (nCount < nUserOffset) {
        return CParseResult::NeedMore();
    }
    const int nUserLength = p[nUserOffset - USER_AUTHENTICATION_LENGTH_SIZE];
    if (nUserLength == 0) {
        return CParseResult::Malformed();
    }
    if (nCount < nUserOffset + nUserLength) {
        return CParseResult::NeedMore();
    }
    credentials.m_sUsername = WholeText(p + nUserOffset, nUserLength);
    const int nPasswordOffset = nUserOffset + nUserLength + USER_AUTHENTICATION_LENGTH_SIZE;
    if (nCount < nPasswordOffset) {
        return CParseResult::NeedMore();
    }
    const int nPasswordLength = p[nUserOffset + nUserLength];
    if (nPasswordLength == 0) {
        return CParseResult::Malformed();
    }
    if (nCount < nPasswordOffset + nPasswordLength) {
        return CParseResult::NeedMore();
    }
    credentials.m_sPassword = WholeText(p + nPasswordOffset, nPasswordLength);
    return CParseResult::Complete(nPasswordOffset + nPasswordLength);
}
