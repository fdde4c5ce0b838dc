// The entries of a list setting, one after another: entries are separated by
// commas and/or blanks, and empty ones (",,", a trailing comma) are skipped,
// so a list may be written one entry a line's worth or all on one line.
#pragma once

#include <string_view>

class CListEntries {
  public:
    explicit CListEntries(std::string_view sText) : m_sRest(sText) {}

    // The next non-empty entry; false once there is none left.
    bool Next(std::string_view& sEntry);

  private:
    std::string_view m_sRest;
};
