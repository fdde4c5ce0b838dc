#include "socks/rules/CPortRange.h"

#include <charconv>

bool CPortRange::Parse(std::string_view sText) {
    const size_t nDash = sText.find('-');
    uint16_t nFirst = 0;
    uint16_t nLast = 0;
    if (!ParsePort(sText.substr(0, nDash), nFirst)) {
        return false;
    }
    nLast = nFirst;
    if (nDash != std::string_view::npos &&
        (!ParsePort(sText.substr(nDash + 1), nLast) || nLast < nFirst)) {
        return false;
    }
    m_nFirst = nFirst;
    m_nLast = nLast;
    return true;
}

std::string CPortRange::GetText() const {
    std::string sText = std::to_string(m_nFirst);
    if (m_nLast != m_nFirst) {
        // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict)
        // on a literal added to a temporary string.
        sText += '-';
        sText += std::to_string(m_nLast);
    }
    return sText;
}

// Leading zeros are harmless here: no reader takes a port for octal.
bool CPortRange::ParsePort(std::string_view sText, uint16_t& nPort) {
    const char* pEnd = sText.data() + sText.size();
    unsigned nValue = 0;
    const auto [pStop, error] = std::from_chars(sText.data(), pEnd, nValue);
    if (sText.empty() || error != std::errc{} || pStop != pEnd || nValue > 65535) {
        return false;
    }
    nPort = static_cast<uint16_t>(nValue);
    return true;
}
