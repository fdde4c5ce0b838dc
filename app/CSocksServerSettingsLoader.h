// Fills a CSocksServerSettings record from section "General" of the INI file.
#pragma once

#include <string>

#include "net/CProfileReader.h"
#include "socks/CSocksServerSettings.h"

class CSocksServerSettingsLoader {
  public:
    explicit CSocksServerSettingsLoader(const CProfileReader& profile) : m_Profile(profile) {}

    // Reads every key into a freshly constructed record. A value that should
    // be a number and is not, or an entry of an access list that is not one,
    // stops the load: false, and GetError() is the line that names the key,
    // the value or entry, and the file.
    bool Load(CSocksServerSettings& settings);
    const std::string& GetError() const { return m_sError; }

  private:
    bool ReadInt(const char* pszKey, int nDefault, UINT& nValue);
    bool ReadBool(const char* pszKey, bool bDefault, bool& bValue);
    std::string ReadString(const char* pszKey, const char* pszDefault) const;
    bool ReadInRange(const char* pszKey, UINT nLeast, UINT nMost, const char* pszWhat,
                     uint32_t& nField);
    bool ReadEventThreads(CSocksServerSettings& settings);
    bool ReadAccessRules(CSocksServerSettings& settings);
    bool ReadAddressRules(const char* pszKey, bool bAllowPorts, CAddressRuleList& rules);
    bool ReadPortRanges(const char* pszKey, CPortRangeList& ranges);
    bool InvalidEntry(const char* pszKey, const std::string& sEntry, const char* pszExpected);

    template <typename TField>
    bool ReadField(const char* pszKey, TField& field);

    const CProfileReader& m_Profile;
    std::string m_sError;
};
