// The addresses and networks of one access setting ("10.0.0.0/8, ::1",
// destinations perhaps with ports), read from its text, and the test of a
// socket address against them. An empty list matches nothing; what an empty
// setting means is its user's to say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/Platform.h"
#include "socks/rules/CAddressRule.h"

class CAddressRuleList {
  public:
    // Every entry of sText (see CListEntries) is a CAddressRule, with ports
    // only when bAllowPorts. On the first that is not, sBadEntry is that
    // entry as written, the list is left as it was and the answer is false.
    bool Parse(std::string_view sText, bool bAllowPorts, std::string& sBadEntry);
    bool IsEmpty() const { return m_Rules.empty(); }
    // Whether one of the rules holds the address and port of an AF_INET or
    // AF_INET6 socket address; an IPv4-mapped one counts as its IPv4
    // address. Never for another family.
    bool Matches(const sockaddr* pAddress, int nLength) const;
    // The entries in their order, each in its normal form, joined by ", ";
    // the text parses back to the same list.
    std::string GetText() const;

  private:
    std::vector<CAddressRule> m_Rules;
};
