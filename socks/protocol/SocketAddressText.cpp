#include "socks/protocol/SocketAddressText.h"

#include <cstring>

#include "net/io/FormatText.h"

std::string IPv4Text(const BYTE* pAddress) {
    return FormatText("%d.%d.%d.%d", pAddress[0], pAddress[1], pAddress[2], pAddress[3]);
}

std::string IPv6Text(const BYTE* pAddress, char cSeparator) {
    std::string sText;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            sText += cSeparator;
        }
        sText += FormatText("%04X", (pAddress[2 * i] << 8) | pAddress[2 * i + 1]);
    }
    return sText;
}

std::string ClientAddressText(const sockaddr* pAddress) {
    if (pAddress->sa_family == AF_INET) {
        sockaddr_in address{};
        std::memcpy(&address, pAddress, sizeof(address));
        return IPv4Text(reinterpret_cast<const BYTE*>(&address.sin_addr));
    }
    sockaddr_in6 address{};
    std::memcpy(&address, pAddress, sizeof(address));
    return IPv6Text(address.sin6_addr.s6_addr, '.');
}

uint16_t PortOf(const sockaddr* pAddress) {
    uint16_t nPort;
    std::memcpy(&nPort, reinterpret_cast<const BYTE*>(pAddress) + 2, sizeof(nPort));
    return ntohs(nPort);
}

namespace {

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equals) as "::".
std::string ShortIPv6Text(const BYTE* pAddress) {
    int groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = (pAddress[2 * i] << 8) | pAddress[2 * i + 1];
    }
    int nRunStart = -1;
    int nRunLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > nRunLength && j - i >= 2) {
            nRunStart = i;
            nRunLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string sText;
    for (int i = 0; i < 8; ++i) {
        if (i == nRunStart) {
            sText += "::";
            i += nRunLength - 1;
            continue;
        }
        if (!sText.empty() && sText.back() != ':') {
            sText += ':';
        }
        sText += FormatText("%x", groups[i]);
    }
    return sText;
}

bool IsMappedIPv4(const BYTE* pAddress) {
    static const BYTE kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(pAddress, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

std::string EndpointText(const sockaddr* pAddress) {
    const uint16_t nPort = PortOf(pAddress);
    if (pAddress->sa_family == AF_INET) {
        sockaddr_in address{};
        std::memcpy(&address, pAddress, sizeof(address));
        return FormatText(
            "%s:%u", IPv4Text(reinterpret_cast<const BYTE*>(&address.sin_addr)).c_str(), nPort);
    }
    sockaddr_in6 address{};
    std::memcpy(&address, pAddress, sizeof(address));
    const BYTE* pBytes = address.sin6_addr.s6_addr;
    if (IsMappedIPv4(pBytes)) {
        return FormatText("%s:%u", IPv4Text(pBytes + 12).c_str(), nPort);
    }
    return FormatText("[%s]:%u", ShortIPv6Text(pBytes).c_str(), nPort);
}

std::string HostPortText(const std::string& sHost, uint16_t nPort) {
    // All of a name, a zero byte in it included. Appended in place: GCC 12's
    // -Wrestrict takes ":" + text at -O3 for an overlapping copy.
    const bool bBracketed = sHost.find(':') != std::string::npos;
    std::string sText = bBracketed ? "[" : "";
    sText.append(sHost);
    sText.append(bBracketed ? "]:" : ":");
    sText.append(std::to_string(nPort));
    return sText;
}
