// The SOCKS 5 request: VER, CMD, RSV, ATYP, the address, the port.
#include <algorithm>
#include <cstring>

#include "socks/CSocksMessageParser.h"
#include "socks/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

template <typename Form>
bool SameHeader(const Form& left, const Form& right) {
    return left.m_Version == right.m_Version && left.m_Command == right.m_Command &&
           left.m_Reserved == right.m_Reserved && left.m_AddressType == right.m_AddressType &&
           left.m_Port == right.m_Port;
}

template <typename Form>
bool SameFixedForm(const Form& left, const Form& right) {
    return SameHeader(left, right) && left.m_Address == right.m_Address;
}

bool SameDetails(const CSocks5RequestDetails& left, const CSocks5RequestDetails& right) {
    return left.m_AddressType == right.m_AddressType && SameFixedForm(left.m_IPv4, right.m_IPv4) &&
           SameFixedForm(left.m_IPv6, right.m_IPv6) &&
           SameHeader(left.m_DomainName, right.m_DomainName) &&
           left.m_DomainName.m_Length == right.m_DomainName.m_Length &&
           left.m_DomainName.m_Name == right.m_DomainName.m_Name;
}

CParseResult Parse(CSocks5RequestDetails& details, const BYTE* p, int nCount) {
    return CSocksMessageParser::ParseRequestDetails(details, p, nCount);
}

template <typename Form>
void CheckHeaderAndPort(const Form& form, const BYTE* p, int nMessage) {
    FUZZ_CHECK(form.m_Version == p[0] && form.m_Command == p[1] && form.m_Reserved == p[2] &&
               form.m_AddressType == p[ATYP_OFFSET]);
    FUZZ_CHECK(form.m_Port == ((p[nMessage - PORT_LENGTH] << 8) | p[nMessage - 1]));
}

template <typename Form>
void CheckFixedForm(const Form& form, const BYTE* p, int nMessage) {
    CheckHeaderAndPort(form, p, nMessage);
    FUZZ_CHECK(
        std::memcmp(form.m_Address.data(), p + REQUEST_HEADER_LENGTH, form.m_Address.size()) == 0);
}

// The name is LEN bytes as received, ending in its zero byte.
void CheckDomainName(const CSocks5RequestDetails::CDomainNameForm& form, const BYTE* p,
                     int nMessage) {
    CheckHeaderAndPort(form, p, nMessage);
    const int nLength = p[REQUEST_HEADER_LENGTH];
    FUZZ_CHECK(form.m_Length == nLength);
    FUZZ_CHECK(std::memcmp(form.m_Name.data(), p + REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE,
                           nLength) == 0);
    FUZZ_CHECK(form.m_Name[nLength] == '\0');
}

// How long the request is by what its first bytes say, 0 while they are
// not all in.
int MessageLength(const BYTE* p, int nCount) {
    switch (p[ATYP_OFFSET]) {
        case ATYP_IPV4:
            return REQUEST_HEADER_LENGTH + IPV4_ADDRESS_LENGTH + PORT_LENGTH;
        case ATYP_IPV6:
            return REQUEST_HEADER_LENGTH + IPV6_ADDRESS_LENGTH + PORT_LENGTH;
        default:
            return nCount > REQUEST_HEADER_LENGTH
                       ? REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE +
                             p[REQUEST_HEADER_LENGTH] + PORT_LENGTH
                       : 0;
    }
}

void CheckDetails(const CSocks5RequestDetails& details, const BYTE* p, int nCount,
                  const CParseResult& result) {
    if (nCount < REQUEST_HEADER_LENGTH) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        FUZZ_CHECK(details.m_AddressType == 0);
        return;
    }
    const BYTE nType = p[ATYP_OFFSET];
    if (nType != ATYP_IPV4 && nType != ATYP_DOMAINNAME && nType != ATYP_IPV6) {
        FUZZ_CHECK(result.m_State == CParseResult::MALFORMED);
        return;
    }
    FUZZ_CHECK(details.m_AddressType == (nType == ATYP_IPV4   ? ADDRESS_TYPE_IPV4
                                         : nType == ATYP_IPV6 ? ADDRESS_TYPE_IPV6
                                                              : ADDRESS_TYPE_DOMAINNAME));
    const int nMessage = MessageLength(p, nCount);
    if (nMessage == 0 || nCount < nMessage) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE && result.m_nConsumed == nMessage);
    if (nType == ATYP_IPV4) {
        CheckFixedForm(details.m_IPv4, p, nMessage);
    } else if (nType == ATYP_IPV6) {
        CheckFixedForm(details.m_IPv6, p, nMessage);
    } else {
        CheckDomainName(details.m_DomainName, p, nMessage);
    }
}

// Left over as if by an earlier message, so that a byte the parser should
// set and does not shows (the name's zero byte above all).
CSocks5RequestDetails Stale() {
    CSocks5RequestDetails details;
    details.m_DomainName.m_Name.fill('\xAA');
    details.m_IPv4.m_Address.fill(0xAA);
    details.m_IPv6.m_Address.fill(0xAA);
    return details;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The read never gathers more than its buffer holds.
    const int nCount = static_cast<int>(std::min<size_t>(nSize, REQUEST_DETAILS_BUFFER));
    CSocks5RequestDetails details = Stale();
    const CParseResult result = Parse(details, pData, nCount);
    CheckFraming(pData, nCount, Parse, SameDetails, Stale(), result, details);
    CheckDetails(details, pData, nCount, result);
    return 0;
}
