/*
 * Reads port ranges from the text of a setting, tests a port against them and writes them back as
 * text.
 */
#include "socks/rules/CPortRangeList.h"

#include <algorithm>
#include <utility>

#include "socks/rules/CListEntries.h"

bool CPortRangeList::Parse(std::string_view sText, std::string& sBadEntry) {
    std::vector<CPortRange> ranges;
    CListEntries entries(sText);
    std::string_view sEntry;
    while (entries.Next(sEntry)) {
        if (!ranges.emplace_back().Parse(sEntry)) {
            sBadEntry = sEntry;
            return false;
        }
    }
    // Reached only when every entry has parsed, so a bad one leaves the old ranges in force.
    m_Ranges = std::move(ranges);
    return true;
}

bool CPortRangeList::Matches(uint16_t nPort) const {
    return std::any_of(m_Ranges.begin(), m_Ranges.end(),
                       [nPort](const CPortRange& range) { return range.Matches(nPort); });
}

std::string CPortRangeList::GetText() const {
    std::string sText;
    for (const CPortRange& range : m_Ranges) {
        // The separator is left out while sText is empty, that is before the first range.
        sText += (sText.empty() ? "" : ", ") + range.GetText();
    }
    return sText;
}
