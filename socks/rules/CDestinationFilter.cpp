/*
 * Applies the destination rules of the settings to addresses: the deny list first, then the allow
 * list, then the ports. An empty allow list or port list restricts nothing.
 */
#include "socks/rules/CDestinationFilter.h"

#include "net/socket/CAddressList.h"
#include "socks/protocol/CIPAddress.h"

bool CDestinationFilter::Allows(const sockaddr* pAddress, int nLength) const {
    CIPAddress address;
    uint16_t nPort = 0;
    const CPortRangeList& ports = m_pSettings->m_AllowDestinationPorts;
    return address.Assign(pAddress, nLength, nPort) && AllowsPeer(pAddress, nLength) &&
           (ports.IsEmpty() || ports.Matches(nPort));
}

bool CDestinationFilter::AllowsPeer(const sockaddr* pAddress, int nLength) const {
    const CSocksServerSettings& settings = *m_pSettings;
    // A denied address stays denied even when AllowDestinations holds it as well.
    return !settings.m_DenyDestinations.Matches(pAddress, nLength) &&
           (settings.m_AllowDestinations.IsEmpty() ||
            settings.m_AllowDestinations.Matches(pAddress, nLength));
}

void CDestinationFilter::Choose(const CAddressList& resolved, CAddressList& allowed) const {
    allowed.CopyIf(resolved, [this](const addrinfo& entry) {
        return Allows(entry.ai_addr, static_cast<int>(entry.ai_addrlen));
    });
}
