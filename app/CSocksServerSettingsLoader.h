// Fills a CSocksServerSettings record from section "General" of the INI file.
#pragma once

#include <string>

#include "app/CSettingsKey.h"
#include "net/io/CProfileReader.h"
#include "socks/CSocksServerSettings.h"

class CSocksServerSettingsLoader {
  public:
    explicit CSocksServerSettingsLoader(const CProfileReader& profile) : m_Profile(profile) {}

    // Reads every key of the table into a freshly constructed record, and the
    // users file that UsersFile names; each call reads both files again. A
    // value that should be a number and is not, an entry of an access list
    // that is not one, or a users file that cannot be read or has a line that
    // is not a user stops the load: false, and GetError() is the line that
    // names the key, the value, entry or line, and the file.
    bool Load(CSocksServerSettings& settings);
    const std::string& GetError() const { return m_sError; }

  private:
    // One key of the table into its field, which holds the default.
    bool Read(const CSettingsKey& key, CSocksServerSettings& settings);
    bool Read(const CSettingsKey& key, uint16_t& nPort);
    bool Read(const CSettingsKey& key, uint32_t& nField);
    bool Read(const CSettingsKey& key, int32_t& nField);
    bool Read(const CSettingsKey& key, bool& bField);
    bool Read(const CSettingsKey& key, std::string& sField);
    bool Read(const CSettingsKey& key, CAddressRuleList& rules);
    bool Read(const CSettingsKey& key, CPortRangeList& ranges);
    bool ReadInt(const char* pszKey, int nDefault, UINT& nValue);
    bool ReadInRange(const CSettingsKey& key, uint32_t& nField);
    bool ReadAutoOrInRange(const CSettingsKey& key, CSocksServerSettings& settings);
    std::string ReadString(const char* pszKey, const char* pszDefault) const;
    bool InvalidEntry(const char* pszKey, const std::string& sEntry, const char* pszExpected);
    bool ReadUsersFile(CSocksServerSettings& settings);
    std::string PathBesideProfile(const std::string& sPath) const;

    const CProfileReader& m_Profile;
    std::string m_sError;
};
