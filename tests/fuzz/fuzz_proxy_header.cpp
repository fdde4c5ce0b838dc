// The PROXY protocol header a load balancer sends before a client's first
// SOCKS message, in either form. Any bytes at all may arrive.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "socks/protocol/CProxyHeaderParser.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

bool SameHeader(const CProxyHeader& left, const CProxyHeader& right) {
    return left.m_bHasSource == right.m_bHasSource &&
           std::memcmp(&left.m_Source, &right.m_Source, sizeof(left.m_Source)) == 0;
}

CParseResult Parse(CProxyHeader& header, const BYTE* p, int nCount) {
    return CProxyHeaderParser::Parse(header, p, nCount);
}

// The line ends at its first CR LF, within its longest, and names a client
// exactly when its protocol is TCP4 or TCP6, of that family.
void CheckText(const CProxyHeader& header, const BYTE* p, int nLength) {
    const std::string_view sLine(reinterpret_cast<const char*>(p), static_cast<size_t>(nLength));
    FUZZ_CHECK(nLength <= PROXY_V1_MAX_LENGTH);
    FUZZ_CHECK(sLine.find_first_of("\r\n") == static_cast<size_t>(nLength - 2));
    FUZZ_CHECK(sLine.substr(nLength - 2) == "\r\n");
    const bool bTcp4 = sLine.starts_with("PROXY TCP4 ");
    const bool bTcp6 = sLine.starts_with("PROXY TCP6 ");
    FUZZ_CHECK(bTcp4 || bTcp6 || sLine.starts_with("PROXY UNKNOWN"));
    FUZZ_CHECK(header.m_bHasSource == (bTcp4 || bTcp6));
    if (header.m_bHasSource) {
        FUZZ_CHECK(header.m_Source.sin6_family == (bTcp6 ? AF_INET6 : AF_INET));
    }
}

// The length says where it ends; a client is named exactly by a PROXY
// command of TCP over IPv4 or IPv6, from the bytes after the 16 of the header.
void CheckBinary(const CProxyHeader& header, const BYTE* p, int nLength) {
    FUZZ_CHECK(std::memcmp(p, PROXY_V2_SIGNATURE, PROXY_V2_SIGNATURE_LENGTH) == 0);
    FUZZ_CHECK(nLength == PROXY_V2_HEADER_LENGTH +
                              ((p[PROXY_V2_LENGTH_OFFSET] << 8) | p[PROXY_V2_LENGTH_OFFSET + 1]));
    FUZZ_CHECK(nLength <= PROXY_HEADER_BUFFER);
    const BYTE nKind = p[PROXY_V2_FAMILY_OFFSET];
    const bool bProxy = p[PROXY_V2_COMMAND_OFFSET] == ((PROXY_V2_VERSION << 4) | PROXY_V2_PROXY);
    const bool bTcp4 = nKind == ((PROXY_V2_FAMILY_INET << 4) | PROXY_V2_TRANSPORT_STREAM);
    const bool bTcp6 = nKind == ((PROXY_V2_FAMILY_INET6 << 4) | PROXY_V2_TRANSPORT_STREAM);
    FUZZ_CHECK(header.m_bHasSource == (bProxy && (bTcp4 || bTcp6)));
    if (!header.m_bHasSource) {
        return;
    }
    const BYTE* pAddress = p + PROXY_V2_HEADER_LENGTH;
    if (bTcp6) {
        FUZZ_CHECK(header.m_Source.sin6_family == AF_INET6);
        FUZZ_CHECK(std::memcmp(header.m_Source.sin6_addr.s6_addr, pAddress, 16) == 0);
        FUZZ_CHECK(std::memcmp(&header.m_Source.sin6_port, pAddress + 32, PORT_LENGTH) == 0);
        return;
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &header.m_Source, sizeof(ipv4));
    FUZZ_CHECK(ipv4.sin_family == AF_INET);
    FUZZ_CHECK(std::memcmp(&ipv4.sin_addr, pAddress, IPV4_ADDRESS_LENGTH) == 0);
    FUZZ_CHECK(std::memcmp(&ipv4.sin_port, pAddress + 8, PORT_LENGTH) == 0);
}

void CheckHeader(const CProxyHeader& header, const BYTE* p, int nCount,
                 const CParseResult& result) {
    if (nCount == 0) {
        return;  // nothing looked at, the record as it was
    }
    if (p[0] != 'P' && p[0] != PROXY_V2_SIGNATURE[0]) {
        FUZZ_CHECK(result.m_State == CParseResult::MALFORMED);
    }
    if (result.m_State != CParseResult::COMPLETE) {
        FUZZ_CHECK(!header.m_bHasSource);
        return;
    }
    if (p[0] == 'P') {
        CheckText(header, p, result.m_nConsumed);
    } else {
        CheckBinary(header, p, result.m_nConsumed);
    }
}

// Left over as if by an earlier header.
CProxyHeader Stale() {
    CProxyHeader header;
    header.m_bHasSource = true;
    std::memset(&header.m_Source, 0xAA, sizeof(header.m_Source));
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The read never gathers more than its buffer holds.
    const int nCount = static_cast<int>(std::min<size_t>(nSize, PROXY_HEADER_BUFFER));
    CProxyHeader header = Stale();
    const CParseResult result = Parse(header, pData, nCount);
    CheckFraming(pData, nCount, Parse, SameHeader, Stale(), result, header);
    CheckHeader(header, pData, nCount, result);
    return 0;
}
