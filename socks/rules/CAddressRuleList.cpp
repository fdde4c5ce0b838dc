/*
 * Parses the entries of an access setting into rules and tests socket addresses against them,
 * stopping at the first rule that holds.
 */
#include "socks/rules/CAddressRuleList.h"

#include <algorithm>
#include <utility>

#include "socks/rules/CListEntries.h"

bool CAddressRuleList::Parse(std::string_view sText, bool bAllowPorts, std::string& sBadEntry) {
    std::vector<CAddressRule> rules;
    CListEntries entries(sText);
    std::string_view sEntry;
    while (entries.Next(sEntry)) {
        if (!rules.emplace_back().Parse(sEntry, bAllowPorts)) {
            sBadEntry = sEntry;
            return false;
        }
    }
    // The rules gather in a local vector and replace the member only once every entry has parsed.
    m_Rules = std::move(rules);
    return true;
}

bool CAddressRuleList::Matches(const sockaddr* pAddress, int nLength) const {
    CIPAddress address;
    uint16_t nPort = 0;
    // Assign also fills nPort, so it has to run before the rules are asked.
    return address.Assign(pAddress, nLength, nPort) &&
           std::any_of(m_Rules.begin(), m_Rules.end(),
                       [&](const CAddressRule& rule) { return rule.Matches(address, nPort); });
}

std::string CAddressRuleList::GetText() const {
    std::string sText;
    for (const CAddressRule& rule : m_Rules) {
        sText += (sText.empty() ? "" : ", ") + rule.GetText();
    }
    return sText;
}
