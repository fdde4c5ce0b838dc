#include "socks/protocol/CProxyHeaderParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "socks/protocol/CIPAddress.h"
#include "socks/protocol/SocksWire.h"

namespace {

// Whether the first bytes, as many as have come, are those of the signature.
bool StartsLike(const BYTE* p, int nCount, const BYTE* pSignature, int nLength) {
    return std::memcmp(p, pSignature, std::min(nCount, nLength)) == 0;
}

// Decimal digits without a leading zero (other than "0" itself), 0 to 65535.
bool ParsePort(std::string_view sText, uint16_t& nPort) {
    if (sText.empty() || sText.size() > PROXY_V1_MAX_PORT_DIGITS ||
        (sText.size() > 1 && sText[0] == '0')) {
        return false;
    }
    unsigned nValue = 0;
    const char* pEnd = sText.data() + sText.size();
    const auto [pStop, error] = std::from_chars(sText.data(), pEnd, nValue);
    if (error != std::errc{} || pStop != pEnd || nValue > 0xFFFF) {
        return false;
    }
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

// The next field up to a blank, which is taken too; the last one runs to the end.
std::string_view NextField(std::string_view& sRest, bool bLast) {
    const size_t nBlank = sRest.find(' ');
    if (bLast) {
        const std::string_view sField = nBlank == std::string_view::npos ? sRest : "";
        sRest = {};
        return sField;
    }
    if (nBlank == std::string_view::npos) {
        sRest = {};
        return {};
    }
    const std::string_view sField = sRest.substr(0, nBlank);
    sRest.remove_prefix(nBlank + 1);
    return sField;
}

// "TCP4" or "TCP6" and the four fields after it: source and destination
// addresses of that family, source and destination ports.
bool ParseTcpLine(CProxyHeader& header, bool bIPv6, std::string_view sRest) {
    const std::string_view sSource = NextField(sRest, false);
    const std::string_view sDestination = NextField(sRest, false);
    const std::string_view sSourcePort = NextField(sRest, false);
    const std::string_view sDestinationPort = NextField(sRest, true);
    CIPAddress source;
    CIPAddress destination;
    uint16_t nSourcePort = 0;
    uint16_t nDestinationPort = 0;
    if (!source.Parse(sSource) || !destination.Parse(sDestination) || source.IsIPv6() != bIPv6 ||
        destination.IsIPv6() != bIPv6 || !ParsePort(sSourcePort, nSourcePort) ||
        !ParsePort(sDestinationPort, nDestinationPort)) {
        return false;
    }
    source.GetSocketAddress(nSourcePort, header.m_Source);
    header.m_bHasSource = true;
    return true;
}

// The line without its CR LF, after "PROXY ".
bool ParseV1Line(CProxyHeader& header, std::string_view sLine) {
    std::string_view sRest = sLine.substr(PROXY_V1_SIGNATURE_LENGTH);
    const size_t nBlank = sRest.find(' ');
    const std::string_view sProtocol = sRest.substr(0, nBlank);
    sRest.remove_prefix(nBlank == std::string_view::npos ? sRest.size() : nBlank + 1);
    if (sProtocol == "UNKNOWN") {
        return true;  // whatever follows is not looked at
    }
    if (nBlank == std::string_view::npos || (sProtocol != "TCP4" && sProtocol != "TCP6")) {
        return false;
    }
    return ParseTcpLine(header, sProtocol == "TCP6", sRest);
}

// The line ends at the first CR, which an LF must follow; a lone CR or LF
// is malformed, and so is a line that has not ended within its longest.
CParseResult ParseV1(CProxyHeader& header, const BYTE* p, int nCount) {
    const auto* pSignature = reinterpret_cast<const BYTE*>(PROXY_V1_SIGNATURE);
    if (!StartsLike(p, nCount, pSignature, PROXY_V1_SIGNATURE_LENGTH)) {
        return CParseResult::Malformed();
    }
    const int nLooked = std::min(nCount, PROXY_V1_MAX_LENGTH);
    for (int i = 0; i < nLooked; ++i) {
        if (p[i] == '\n') {
            return CParseResult::Malformed();
        }
        if (p[i] != '\r') {
            continue;
        }
        if (i + 1 == PROXY_V1_MAX_LENGTH || (i + 1 < nCount && p[i + 1] != '\n')) {
            return CParseResult::Malformed();
        }
        if (i + 1 == nCount) {
            return CParseResult::NeedMore();
        }
        const std::string_view sLine(reinterpret_cast<const char*>(p), static_cast<size_t>(i));
        return ParseV1Line(header, sLine) ? CParseResult::Complete(i + 2)
                                          : CParseResult::Malformed();
    }
    return nCount >= PROXY_V1_MAX_LENGTH ? CParseResult::Malformed() : CParseResult::NeedMore();
}

// The version, the command, and for a PROXY command the family and the
// transport (LOCAL ignores them), each refused as soon as its byte is in.
bool HasValidKind(const BYTE* p, int nCount) {
    if (nCount <= PROXY_V2_COMMAND_OFFSET) {
        return true;
    }
    const BYTE nVersion = p[PROXY_V2_COMMAND_OFFSET] >> 4;
    const BYTE nCommand = p[PROXY_V2_COMMAND_OFFSET] & 0x0F;
    if (nVersion != PROXY_V2_VERSION ||
        (nCommand != PROXY_V2_LOCAL && nCommand != PROXY_V2_PROXY)) {
        return false;
    }
    if (nCommand == PROXY_V2_PROXY && nCount > PROXY_V2_FAMILY_OFFSET) {
        const BYTE nFamily = p[PROXY_V2_FAMILY_OFFSET] >> 4;
        const BYTE nTransport = p[PROXY_V2_FAMILY_OFFSET] & 0x0F;
        if (nFamily > PROXY_V2_FAMILY_UNIX || nTransport > PROXY_V2_TRANSPORT_DGRAM) {
            return false;
        }
    }
    return true;
}

// TCP over IPv4 or IPv6 names the client; any other kind that a PROXY
// command may carry leaves the balancer's own address, as LOCAL does.
bool ReadV2Source(CProxyHeader& header, const BYTE* p, int nRest) {
    const BYTE nFamily = p[PROXY_V2_FAMILY_OFFSET] >> 4;
    const BYTE nTransport = p[PROXY_V2_FAMILY_OFFSET] & 0x0F;
    if ((p[PROXY_V2_COMMAND_OFFSET] & 0x0F) != PROXY_V2_PROXY ||
        nTransport != PROXY_V2_TRANSPORT_STREAM ||
        (nFamily != PROXY_V2_FAMILY_INET && nFamily != PROXY_V2_FAMILY_INET6)) {
        return true;
    }
    const bool bIPv6 = nFamily == PROXY_V2_FAMILY_INET6;
    const int nAddress = bIPv6 ? IPV6_ADDRESS_LENGTH : IPV4_ADDRESS_LENGTH;
    if (nRest < (bIPv6 ? PROXY_V2_INET6_ADDRESSES_LENGTH : PROXY_V2_INET_ADDRESSES_LENGTH)) {
        return false;
    }
    const BYTE* pAddresses = p + PROXY_V2_HEADER_LENGTH;
    const BYTE* pPort = pAddresses + 2 * nAddress;
    if (bIPv6) {
        header.m_Source.sin6_family = AF_INET6;
        std::memcpy(header.m_Source.sin6_addr.s6_addr, pAddresses, nAddress);
        std::memcpy(&header.m_Source.sin6_port, pPort, PORT_LENGTH);
    } else {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        std::memcpy(&ipv4.sin_addr, pAddresses, nAddress);
        std::memcpy(&ipv4.sin_port, pPort, PORT_LENGTH);
        std::memcpy(&header.m_Source, &ipv4, sizeof(ipv4));
    }
    header.m_bHasSource = true;
    return true;
}

// The length says where the header ends, whatever the kind; what lies after
// the addresses (TLVs) is skipped.
CParseResult ParseV2(CProxyHeader& header, const BYTE* p, int nCount) {
    if (!StartsLike(p, nCount, PROXY_V2_SIGNATURE, PROXY_V2_SIGNATURE_LENGTH) ||
        !HasValidKind(p, nCount)) {
        return CParseResult::Malformed();
    }
    if (nCount < PROXY_V2_HEADER_LENGTH) {
        return CParseResult::NeedMore();
    }
    const int nRest = (p[PROXY_V2_LENGTH_OFFSET] << 8) | p[PROXY_V2_LENGTH_OFFSET + 1];
    const int nLength = PROXY_V2_HEADER_LENGTH + nRest;
    if (nLength > PROXY_HEADER_BUFFER) {
        return CParseResult::Malformed();
    }
    if (nCount < nLength) {
        return CParseResult::NeedMore();
    }
    return ReadV2Source(header, p, nRest) ? CParseResult::Complete(nLength)
                                          : CParseResult::Malformed();
}

}  // namespace

CParseResult CProxyHeaderParser::Parse(CProxyHeader& header, const BYTE* p, int nCount) {
    if (nCount <= 0) {
        return CParseResult::NeedMore();
    }
    // What an earlier header said must not stay for this one.
    header = CProxyHeader{};
    if (p[0] == static_cast<BYTE>(PROXY_V1_SIGNATURE[0])) {
        return ParseV1(header, p, nCount);
    }
    if (p[0] == PROXY_V2_SIGNATURE[0]) {
        return ParseV2(header, p, nCount);
    }
    return CParseResult::Malformed();
}
