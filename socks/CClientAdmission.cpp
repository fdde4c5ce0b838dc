#include "socks/CClientAdmission.h"

#include "net/FormatText.h"

namespace {

// Room for an IPv6 socket address; an IPv4 one fills the first bytes.
constexpr int ADDRESS_LENGTH = sizeof(sockaddr_in6);

}  // namespace

const char* CClientAdmission::Admit(const CAddressRuleList& allowed, CClientAddressCounter& clients,
                                    const sockaddr* pClientAddress, CClientAddressSlot& slot) {
    if (!allowed.IsEmpty() && !allowed.Matches(pClientAddress, ADDRESS_LENGTH)) {
        return "not in AllowClients";
    }
    if (!clients.Take(pClientAddress, ADDRESS_LENGTH, slot)) {
        return "MaxClientsPerAddress reached";
    }
    return nullptr;
}

std::string CClientAdmission::RefusalLine(const std::string& sClientAddress,
                                          const char* pszReason) {
    return FormatText("CSocksServer::AcceptConnection, Refusing client:%s, %s",
                      sClientAddress.c_str(), pszReason);
}
