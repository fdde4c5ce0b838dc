/*
 * Gives the client's record its address text and its counted place, handed over ready or taken
 * here.
 */
#include "socks/session/CSocksClientConnection.h"

#include <utility>

#include "socks/protocol/SocketAddressText.h"
#include "socks/rules/CClientAdmission.h"

std::string CSocksClientConnection::GetAddressText() const {
    return ClientAddressText(GetAddress());
}

const char* CSocksClientConnection::AdmitNamedClient(const CAddressRuleList& allowed,
                                                     const sockaddr* pClientAddress) {
    // Needs AdmitAfterHeader to have been called, since that sets m_pClients.
    return CClientAdmission::Admit(allowed, *m_pClients, pClientAddress, m_Slot);
}

void CSocksClientConnection::HoldSlot(CClientAddressSlot&& slot) {
    m_Slot = std::move(slot);
}
