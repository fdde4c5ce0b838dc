/*
 * Walks a list text without copying it, each call of Next cutting one entry off the front.
 */
#include "socks/rules/CListEntries.h"

#include <algorithm>

namespace {

constexpr std::string_view kSeparators = ", \t";

}  // namespace

bool CListEntries::Next(std::string_view& sEntry) {
    const size_t nStart = m_sRest.find_first_not_of(kSeparators);
    if (nStart == std::string_view::npos) {
        m_sRest = {};
        return false;
    }
    m_sRest.remove_prefix(nStart);
    // For the last entry the search gives npos, the largest size_t, so the minimum is the whole
    // rest.
    const size_t nEnd = std::min(m_sRest.find_first_of(kSeparators), m_sRest.size());
    sEntry = m_sRest.substr(0, nEnd);
    m_sRest.remove_prefix(nEnd);
    return true;
}
