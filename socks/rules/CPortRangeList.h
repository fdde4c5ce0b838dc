// The ports that onward connections may use ("80, 443, 8000-8999"), read
// from one setting. An empty list holds no port; what an empty setting
// means is its user's to say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "socks/rules/CPortRange.h"

class CPortRangeList {
  public:
    // Every entry of sText (see CListEntries) is a CPortRange. On the first
    // that is not, sBadEntry is that entry as written, the list is left as
    // it was and the answer is false.
    bool Parse(std::string_view sText, std::string& sBadEntry);
    bool IsEmpty() const { return m_Ranges.empty(); }
    // Whether one of the ranges holds nPort.
    bool Matches(uint16_t nPort) const;
    // The entries in their order, each in its normal form, joined by ", ";
    // the text parses back to the same list.
    std::string GetText() const;

  private:
    std::vector<CPortRange> m_Ranges;
};
