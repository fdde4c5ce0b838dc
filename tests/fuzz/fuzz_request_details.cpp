// The SOCKS 5 request: VER, CMD, RSV, ATYP, the address, the port.
#include <algorithm>
#include <cstring>

#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

bool SameDetails(const CSocks5RequestDetails& left, const CSocks5RequestDetails& right) {
    return left.m_Command == right.m_Command && left.m_AddressType == right.m_AddressType &&
           left.m_Address == right.m_Address && left.m_NameLength == right.m_NameLength &&
           left.m_Name == right.m_Name && left.m_Port == right.m_Port;
}

CParseResult Parse(CSocks5RequestDetails& details, const BYTE* p, int nCount) {
    return CSocksMessageParser::ParseRequestDetails(details, p, nCount);
}

void CheckCommandAndPort(const CSocks5RequestDetails& details, const BYTE* p, int nMessage) {
    FUZZ_CHECK(details.m_Command == p[COMMAND_OFFSET]);
    FUZZ_CHECK(details.m_Port == ((p[nMessage - PORT_LENGTH] << 8) | p[nMessage - 1]));
}

void CheckFixedAddress(const CSocks5RequestDetails& details, const BYTE* p, int nMessage,
                       int nAddress) {
    CheckCommandAndPort(details, p, nMessage);
    FUZZ_CHECK(std::memcmp(details.m_Address.data(), p + REQUEST_HEADER_LENGTH, nAddress) == 0);
}

// The name is LEN bytes as received, ending in its zero byte.
void CheckDomainName(const CSocks5RequestDetails& details, const BYTE* p, int nMessage) {
    CheckCommandAndPort(details, p, nMessage);
    const int nLength = p[REQUEST_HEADER_LENGTH];
    FUZZ_CHECK(details.m_NameLength == nLength);
    FUZZ_CHECK(std::memcmp(details.m_Name.data(),
                           p + REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE, nLength) == 0);
    FUZZ_CHECK(details.m_Name[nLength] == '\0');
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
    FUZZ_CHECK(details.m_AddressType == nType);
    const int nMessage = MessageLength(p, nCount);
    if (nMessage == 0 || nCount < nMessage) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE && result.m_nConsumed == nMessage);
    if (nType == ATYP_IPV4) {
        CheckFixedAddress(details, p, nMessage, IPV4_ADDRESS_LENGTH);
    } else if (nType == ATYP_IPV6) {
        CheckFixedAddress(details, p, nMessage, IPV6_ADDRESS_LENGTH);
    } else {
        CheckDomainName(details, p, nMessage);
    }
}

// Left over as if by an earlier message, so that a byte the parser should
// set and does not shows (the name's zero byte above all).
CSocks5RequestDetails Stale() {
    CSocks5RequestDetails details;
    details.m_Name.fill('\xAA');
    details.m_Address.fill(0xAA);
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
