// Whether a client may be served: the access rules (AllowClients), then a
// place among the connections of its address (MaxClientsPerAddress). The
// listener asks when it accepts a connection; for one from a PROXY protocol
// sender the session asks once the header has named the client. One line
// reports either refusal.
#pragma once

#include <string>

#include "net/Platform.h"
#include "socks/metrics/CMetrics.h"
#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CClientAddressCounter.h"
#include "socks/rules/CClientAddressSlot.h"

class CClientAdmission {
  public:
    static constexpr const char* NOT_ALLOWED = "not in AllowClients";
    static constexpr const char* LIMIT_REACHED = "MaxClientsPerAddress reached";

    // pClientAddress: an IPv4 or IPv6 socket address in room for an IPv6
    // one. nullptr once admitted, slot then holding the place; else the
    // reason of the refusal, with slot as it was.
    static const char* Admit(const CAddressRuleList& allowed, CClientAddressCounter& clients,
                             const sockaddr* pClientAddress, CClientAddressSlot& slot);
    // The reason of a refusal Admit gave, as the records and the metrics name it.
    static CMetrics::ERefusal RefusalOf(const char* pszReason);
    // The line that reports a refused client, named by its address text.
    static std::string RefusalLine(const std::string& sClientAddress, const char* pszReason);
};
