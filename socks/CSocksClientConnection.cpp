/*
 * Turns the stored bytes of a client's socket address into text for either address family, and
 * takes over the connection's slot by move.
 */
#include "socks/CSocksClientConnection.h"

#include <cstring>
#include <utility>

#include "socks/SocketAddressText.h"

std::string CSocksClientConnection::GetAddressText() const {
    sockaddr_in6 address{};
    std::memcpy(&address, m_Address, sizeof(address));
    // The family field has the same offset in both structures, so it can be read before the type
    // is known.
    if (address.sin6_family == AF_INET) {
        sockaddr_in address4{};
        std::memcpy(&address4, m_Address, sizeof(address4));
        return IPv4Text(reinterpret_cast<const BYTE*>(&address4.sin_addr));
    }
    return IPv6Text(address.sin6_addr.s6_addr, '.');
}

void CSocksClientConnection::HoldSlot(CClientAddressSlot&& slot) {
    m_Slot = std::move(slot);
}
