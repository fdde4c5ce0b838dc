// One port or one range of ports of an access rule: "443" or "8000-8999",
// ends included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CPortRange {
  public:
    // Every port: what a rule without ports allows.
    CPortRange() = default;

    // A decimal port from 0 to 65535, or two joined by "-" whose second is
    // not below the first.
    bool Parse(std::string_view sText);
    bool Matches(uint16_t nPort) const { return nPort >= m_nFirst && nPort <= m_nLast; }
    // "443", or "8000-8999"; a range of one port is written as that port.
    std::string GetText() const;

  private:
    static bool ParsePort(std::string_view sText, uint16_t& nPort);

    uint16_t m_nFirst = 0;
    uint16_t m_nLast = 65535;
};
