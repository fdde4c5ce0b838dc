#include "socks/protocol/CIPAddress.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr int kIPv4Bytes = 4;
constexpr int kIPv6Bytes = 16;
constexpr int kGroups = 8;
constexpr BYTE kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Digits alone, all of sText, at most nMaxDigits of them and at most nMax.
bool ParseNumber(std::string_view sText, int nBase, size_t nMaxDigits, unsigned nMax,
                 unsigned& nValue) {
    const char* pEnd = sText.data() + sText.size();
    const auto [pStop, error] = std::from_chars(sText.data(), pEnd, nValue, nBase);
    return !sText.empty() && sText.size() <= nMaxDigits && error == std::errc{} && pStop == pEnd &&
           nValue <= nMax;
}

bool ParseQuadPart(std::string_view sText, BYTE& byte) {
    unsigned nValue = 0;
    if ((sText.size() > 1 && sText[0] == '0') || !ParseNumber(sText, 10, 3, 255, nValue)) {
        return false;
    }
    byte = static_cast<BYTE>(nValue);
    return true;
}

// The first and the length of the longest run of two or more zero groups;
// the first such run when two are as long. A length of 0 when there is none.
void FindZeroRun(const uint16_t* pGroups, int& nStart, int& nLength) {
    nStart = 0;
    nLength = 0;
    for (int i = 0; i < kGroups;) {
        int nEnd = i;
        while (nEnd < kGroups && pGroups[nEnd] == 0) {
            ++nEnd;
        }
        if (nEnd - i >= 2 && nEnd - i > nLength) {
            nStart = i;
            nLength = nEnd - i;
        }
        i = nEnd == i ? i + 1 : nEnd;
    }
}

std::string HexText(uint16_t nGroup) {
    char szText[4];
    const auto [pEnd, error] = std::to_chars(szText, szText + sizeof szText, nGroup, 16);
    return std::string(szText, pEnd);
}

}  // namespace

bool CIPAddress::Parse(std::string_view sText) {
    BYTE bytes[kIPv6Bytes] = {};
    const bool bIPv6 = sText.find(':') != std::string_view::npos;
    if (!(bIPv6 ? ParseIPv6(sText, bytes) : ParseIPv4(sText, bytes))) {
        return false;
    }
    m_bIPv6 = bIPv6;
    std::memcpy(m_Bytes, bytes, sizeof m_Bytes);
    return true;
}

bool CIPAddress::Assign(const sockaddr* pAddress, int nLength, uint16_t& nPort) {
    if (pAddress == nullptr || nLength < static_cast<int>(sizeof(sockaddr_in))) {
        return false;
    }
    if (pAddress->sa_family == AF_INET) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        SetBytes(false, reinterpret_cast<const BYTE*>(&pIPv4->sin_addr));
        nPort = ntohs(pIPv4->sin_port);
        return true;
    }
    if (pAddress->sa_family != AF_INET6 || nLength < static_cast<int>(sizeof(sockaddr_in6))) {
        return false;
    }
    const auto* pIPv6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
    SetBytes(true, pIPv6->sin6_addr.s6_addr);
    Unmap();
    nPort = ntohs(pIPv6->sin6_port);
    return true;
}

void CIPAddress::GetSocketAddress(uint16_t nPort, sockaddr_in6& address) const {
    address = sockaddr_in6{};
    if (m_bIPv6) {
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(nPort);
        std::memcpy(address.sin6_addr.s6_addr, m_Bytes, kIPv6Bytes);
        return;
    }
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(nPort);
    std::memcpy(&ipv4.sin_addr, m_Bytes, kIPv4Bytes);
    std::memcpy(&address, &ipv4, sizeof(ipv4));
}

bool CIPAddress::IsIPv4Mapped() const {
    return m_bIPv6 && std::memcmp(m_Bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

void CIPAddress::Unmap() {
    if (IsIPv4Mapped()) {
        BYTE ipv4[kIPv4Bytes];
        std::memcpy(ipv4, m_Bytes + sizeof kMappedPrefix, sizeof ipv4);
        SetBytes(false, ipv4);
    }
}

bool CIPAddress::SharesPrefix(const CIPAddress& other, int nBits) const {
    const int nBytes = nBits / 8;
    if (std::memcmp(m_Bytes, other.m_Bytes, nBytes) != 0) {
        return false;
    }
    const int nRest = nBits % 8;
    const BYTE mask = static_cast<BYTE>(0xFF00 >> nRest);
    return nRest == 0 || ((m_Bytes[nBytes] ^ other.m_Bytes[nBytes]) & mask) == 0;
}

void CIPAddress::ClearHostBits(int nBits) {
    for (int i = 0; i < kIPv6Bytes; ++i) {
        const int nKept = std::clamp(nBits - 8 * i, 0, 8);
        m_Bytes[i] &= static_cast<BYTE>(0xFF00 >> nKept);
    }
}

std::string CIPAddress::GetText() const {
    if (m_bIPv6) {
        return GetIPv6Text();
    }
    return std::to_string(m_Bytes[0]) + "." + std::to_string(m_Bytes[1]) + "." +
           std::to_string(m_Bytes[2]) + "." + std::to_string(m_Bytes[3]);
}

void CIPAddress::SetBytes(bool bIPv6, const BYTE* pBytes) {
    m_bIPv6 = bIPv6;
    std::memset(m_Bytes, 0, sizeof m_Bytes);
    std::memcpy(m_Bytes, pBytes, bIPv6 ? kIPv6Bytes : kIPv4Bytes);
}

bool CIPAddress::ParseIPv4(std::string_view sText, BYTE* pBytes) {
    for (int i = 0; i < kIPv4Bytes; ++i) {
        const size_t nDot = i < kIPv4Bytes - 1 ? sText.find('.') : sText.size();
        if (nDot == std::string_view::npos || !ParseQuadPart(sText.substr(0, nDot), pBytes[i])) {
            return false;
        }
        sText.remove_prefix(std::min(nDot + 1, sText.size()));
    }
    return true;
}

// Groups before and after the one "::" are read apart; the "::" stands for
// the zero groups between them, at least one.
bool CIPAddress::ParseIPv6(std::string_view sText, BYTE* pBytes) {
    const size_t nGap = sText.find("::");
    if (nGap == std::string_view::npos) {
        return ParseGroups(sText, true, pBytes, kIPv6Bytes) == kIPv6Bytes;
    }
    const std::string_view sTail = sText.substr(nGap + 2);
    BYTE tail[kIPv6Bytes];
    const int nHead = ParseGroups(sText.substr(0, nGap), false, pBytes, kIPv6Bytes - 2);
    const int nTail = ParseGroups(sTail, true, tail, kIPv6Bytes - 2);
    if (nHead < 0 || nTail < 0 || nHead + nTail > kIPv6Bytes - 2) {
        return false;
    }
    std::memcpy(pBytes + kIPv6Bytes - nTail, tail, nTail);
    return true;
}

// Groups of one to four hexadecimal digits between colons, the last one
// perhaps a dotted quad; the number of bytes they fill, or -1.
int CIPAddress::ParseGroups(std::string_view sText, bool bQuadLast, BYTE* pBytes, int nMaxBytes) {
    int nBytes = 0;
    while (!sText.empty()) {
        const size_t nColon = sText.find(':');
        const std::string_view sGroup = sText.substr(0, nColon);
        const bool bLast = nColon == std::string_view::npos;
        const int nSize =
            bLast && bQuadLast && sGroup.find('.') != std::string_view::npos ? kIPv4Bytes : 2;
        if (nBytes + nSize > nMaxBytes || !ParseGroup(sGroup, nSize, pBytes + nBytes) ||
            (!bLast && nColon + 1 == sText.size())) {
            return -1;
        }
        nBytes += nSize;
        sText.remove_prefix(bLast ? sText.size() : nColon + 1);
    }
    return nBytes;
}

bool CIPAddress::ParseGroup(std::string_view sGroup, int nSize, BYTE* pBytes) {
    if (nSize == kIPv4Bytes) {
        return ParseIPv4(sGroup, pBytes);
    }
    unsigned nValue = 0;
    if (!ParseNumber(sGroup, 16, 4, 0xFFFF, nValue)) {
        return false;
    }
    pBytes[0] = static_cast<BYTE>(nValue >> 8);
    pBytes[1] = static_cast<BYTE>(nValue);
    return true;
}

std::string CIPAddress::GetIPv6Text() const {
    uint16_t groups[kGroups];
    for (int i = 0; i < kGroups; ++i) {
        groups[i] = static_cast<uint16_t>((m_Bytes[2 * i] << 8) | m_Bytes[2 * i + 1]);
    }
    int nRunStart = 0;
    int nRunLength = 0;
    FindZeroRun(groups, nRunStart, nRunLength);
    std::string sText;
    for (int i = 0; i < kGroups; ++i) {
        if (nRunLength > 0 && i == nRunStart) {
            sText += "::";
            i += nRunLength - 1;
        } else {
            // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict)
            // on a literal added to a temporary string.
            if (!sText.empty() && sText.back() != ':') {
                sText += ':';
            }
            sText += HexText(groups[i]);
        }
    }
    return sText;
}
