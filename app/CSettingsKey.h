// One key of section [General] of the INI file: the field it fills, how the
// loader checks its value, the line of the start-up report that shows it and
// whether a reload may change it while the server runs. Table() holds every
// key, in the order of the report; the loader reads them in that order too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"

struct CSettingsKey {
    using CSettings = CSocksServerSettings;
    // The field; its type says how the value is read: a number (a port keeps
    // its low 16 bits), a switch, a text, a list of address rules or of ports.
    using CField = std::variant<uint16_t CSettings::*, uint32_t CSettings::*, int32_t CSettings::*,
                                bool CSettings::*, std::string CSettings::*,
                                CAddressRuleList CSettings::*, CPortRangeList CSettings::*>;

    // When the report shows a key that is not a switch.
    enum class EShown { Always, WhenSet, WhenNotDefault };

    const char* m_pszName;
    CField m_Field;
    // The report's line, %s standing for the value; a switch's line is shown
    // when it is on, m_pszOffLine when it is off. Null: no line.
    const char* m_pszLine = nullptr;
    EShown m_eShown = EShown::Always;
    const char* m_pszOffLine = nullptr;
    // The line is shown only while this switch is on.
    bool CSettings::*m_pUnder = nullptr;
    // The report masks the value and a reload names no value of it.
    bool m_bSecret = false;
    // A reload may change it; the others take effect at the next start.
    bool m_bChangesWhileRunning = true;
    // A number from m_nLeast to m_nMost, of what m_pszUnit names; no range
    // while it is null.
    const char* m_pszUnit = nullptr;
    UINT m_nLeast = 0;
    UINT m_nMost = 0;
    // Address rules whose entries may name ports (the destination lists).
    bool m_bRulesWithPorts = false;
    // The number may also be the word auto (in any case): this flag is then
    // set and the number is one a CPU the process may run on, within range.
    bool CSettings::*m_pAuto = nullptr;

    static std::span<const CSettingsKey> Table();

    // The value as the INI file writes it (a list in its normal form, auto
    // for a number that auto chose).
    std::string ValueText(const CSettings& settings) const;
    // False when the report has no line for the key in these settings.
    bool ReportLine(const CSettings& settings, std::string& sLine) const;
    void CopyValue(const CSettings& from, CSettings& to) const;
    bool IsSwitch() const { return std::holds_alternative<bool CSettings::*>(m_Field); }

  private:
    bool IsAuto(const CSettings& settings) const;
    std::string FieldText(const CSettings& settings) const;
};
