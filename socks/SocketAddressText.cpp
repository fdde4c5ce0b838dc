#include "socks/SocketAddressText.h"

#include <cstring>

#include "net/FormatText.h"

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
