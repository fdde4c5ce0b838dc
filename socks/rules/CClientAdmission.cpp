/*
 * Checks a client against the allow list, then against the limit of its address, and turns a
 * refusal into a metrics reason and a log line.
 */
#include "socks/rules/CClientAdmission.h"

#include "net/io/FormatText.h"

namespace {

// Room for an IPv6 socket address; an IPv4 one fills the first bytes.
constexpr int ADDRESS_LENGTH = sizeof(sockaddr_in6);

}  // namespace

const char* CClientAdmission::Admit(const CAddressRuleList& allowed, CClientAddressCounter& clients,
                                    const sockaddr* pClientAddress, CClientAddressSlot& slot) {
    if (!allowed.IsEmpty() && !allowed.Matches(pClientAddress, ADDRESS_LENGTH)) {
        return NOT_ALLOWED;
    }
    // Asked last, so that a client the rules refuse takes no place.
    if (!clients.Take(pClientAddress, ADDRESS_LENGTH, slot)) {
        return LIMIT_REACHED;
    }
    return nullptr;
}

CMetrics::ERefusal CClientAdmission::RefusalOf(const char* pszReason) {
    // Compares pointers, not text: pszReason must be the pointer Admit returned, as a copy of the
    // same words would come out as PerAddressLimit.
    return pszReason == NOT_ALLOWED ? CMetrics::ERefusal::ClientNotAllowed
                                    : CMetrics::ERefusal::PerAddressLimit;
}

std::string CClientAdmission::RefusalLine(const std::string& sClientAddress,
                                          const char* pszReason) {
    return FormatText("CSocksServer::AcceptConnection, Refusing client:%s, %s",
                      sClientAddress.c_str(), pszReason);
}
