#include "socks/CSocksClientConnection.h"

#include <cstring>
#include <utility>

#include "net/FormatText.h"

std::string CSocksClientConnection::GetAddressText() const {
    sockaddr_in6 address{};
    std::memcpy(&address, m_Address, sizeof(address));
    if (address.sin6_family == AF_INET) {
        sockaddr_in address4{};
        std::memcpy(&address4, m_Address, sizeof(address4));
        const auto* p = reinterpret_cast<const BYTE*>(&address4.sin_addr);
        return FormatText("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    }
    const BYTE* p = address.sin6_addr.s6_addr;
    std::string sText;
    for (int i = 0; i < 8; ++i) {
        sText += FormatText(i == 0 ? "%04X" : ".%04X", (p[2 * i] << 8) | p[2 * i + 1]);
    }
    return sText;
}

void CSocksClientConnection::HoldSlot(CClientAddressSlot&& slot) {
    m_Slot = std::move(slot);
}
