#include "socks/CSocksClientConnection.h"

#include <utility>

#include "socks/SocketAddressText.h"

std::string CSocksClientConnection::GetAddressText() const {
    return ClientAddressText(GetAddress());
}

void CSocksClientConnection::HoldSlot(CClientAddressSlot&& slot) {
    m_Slot = std::move(slot);
}
