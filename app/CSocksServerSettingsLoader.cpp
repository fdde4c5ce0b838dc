#include "app/CSocksServerSettingsLoader.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <variant>

#include "net/io/CSystemError.h"
#include "net/io/CTextFile.h"
#include "net/io/FormatText.h"
#include "socks/login/CUserStore.h"

namespace {

constexpr const char* kSection = "General";
constexpr const char* kAuto = "auto";
// These texts end an error line, after the words "expected ".
constexpr const char* kClientRules =
    "an IPv4 or IPv6 address with an optional /prefix length, such as 10.0.0.0/8 or ::1";
constexpr const char* kDestinationRules =
    "an IPv4 or IPv6 address with an optional /prefix length, then an optional :port or "
    ":first-last range (an IPv6 one in brackets), such as 10.0.0.0/8:443 or [::1]:22";
constexpr const char* kPortRanges =
    "a port from 0 to 65535 or a range of them, such as 443 or 8000-8999";

bool EqualsIgnoringCase(const std::string& sText, const char* pszWord) {
    size_t i = 0;
    for (; i < sText.size() && pszWord[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(sText[i])) != pszWord[i]) {
            return false;
        }
    }
    return i == sText.size() && pszWord[i] == '\0';
}

}  // namespace

bool CSocksServerSettingsLoader::Load(CSocksServerSettings& settings) {
    m_sError.clear();
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        if (!Read(key, settings)) {
            return false;
        }
    }
    return ReadUsersFile(settings);
}

// The path that UsersFile gave, taken from the INI's folder, and the users
// in the file.
bool CSocksServerSettingsLoader::ReadUsersFile(CSocksServerSettings& settings) {
    settings.m_pUsers.reset();
    if (settings.m_UsersFile.empty()) {
        return true;
    }
    settings.m_UsersFile = PathBesideProfile(settings.m_UsersFile);
    std::string sText;
    if (!CTextFile::Read(settings.m_UsersFile, sText)) {
        const DWORD dwError = GetLastError();
        m_sError = FormatText("Failed to read the users file %s, Error:%u (%s)",
                              settings.m_UsersFile.c_str(), static_cast<unsigned>(dwError),
                              CSystemError::Describe(dwError).c_str());
        return false;
    }
    auto pUsers = std::make_shared<CUserStore>();
    int nLine = 0;
    std::string sWhy;
    if (!pUsers->Parse(sText, nLine, sWhy)) {
        m_sError = "Invalid line " + std::to_string(nLine) + " of the users file " +
                   settings.m_UsersFile + ": " + sWhy + "; expected NAME:HASH with HASH as " +
                   CPasswordHash::FORMAT;
        return false;
    }
    settings.m_pUsers = std::move(pUsers);
    return true;
}

// Beside the INI: both are configuration, and a service's working folder is
// not its own (the system folder on Windows, a copy of both under systemd).
std::string CSocksServerSettingsLoader::PathBesideProfile(const std::string& sPath) const {
    const bool bAbsolute = std::strchr(PATH_SEPARATORS, sPath.front()) != nullptr ||
                           (HAS_DRIVE_LETTERS && sPath.size() > 1 && sPath[1] == ':');
    const std::string& sProfile = m_Profile.GetPath();
    const size_t nSlash = sProfile.find_last_of(PATH_SEPARATORS);
    if (bAbsolute || nSlash == std::string::npos) {
        return sPath;
    }
    return sProfile.substr(0, nSlash + 1) + sPath;
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, CSocksServerSettings& settings) {
    if (key.m_pAuto != nullptr) {
        return ReadAutoOrInRange(key, settings);
    }
    return std::visit([&](auto pMember) { return Read(key, settings.*pMember); }, key.m_Field);
}

// Only the low 16 bits count.
bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, uint16_t& nPort) {
    UINT nValue = 0;
    if (!ReadInt(key.m_pszName, nPort, nValue)) {
        return false;
    }
    nPort = static_cast<uint16_t>(nValue & 0xFFFF);
    return true;
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, uint32_t& nField) {
    if (key.m_pszUnit != nullptr) {
        return ReadInRange(key, nField);
    }
    return ReadInt(key.m_pszName, static_cast<int>(nField), nField);
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, int32_t& nField) {
    UINT nValue = 0;
    if (!ReadInt(key.m_pszName, nField, nValue)) {
        return false;
    }
    nField = static_cast<int32_t>(nValue);
    return true;
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, bool& bField) {
    UINT nValue = 0;
    if (!ReadInt(key.m_pszName, bField ? 1 : 0, nValue)) {
        return false;
    }
    bField = nValue != 0;
    return true;
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, std::string& sField) {
    sField = ReadString(key.m_pszName, sField.c_str());
    return true;
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, CAddressRuleList& rules) {
    std::string sEntry;
    if (rules.Parse(ReadString(key.m_pszName, rules.GetText().c_str()), key.m_bRulesWithPorts,
                    sEntry)) {
        return true;
    }
    return InvalidEntry(key.m_pszName, sEntry,
                        key.m_bRulesWithPorts ? kDestinationRules : kClientRules);
}

bool CSocksServerSettingsLoader::Read(const CSettingsKey& key, CPortRangeList& ranges) {
    std::string sEntry;
    if (ranges.Parse(ReadString(key.m_pszName, ranges.GetText().c_str()), sEntry)) {
        return true;
    }
    return InvalidEntry(key.m_pszName, sEntry, kPortRanges);
}

// Returns false in every case, so that a caller can report and fail in one statement.
bool CSocksServerSettingsLoader::InvalidEntry(const char* pszKey, const std::string& sEntry,
                                              const char* pszExpected) {
    m_sError = "Invalid entry \"" + sEntry + "\" for key \"" + pszKey + "\" in section [" +
               kSection + "] of the INI file " + m_Profile.GetPath() + ": expected " + pszExpected;
    return false;
}

// A number that must lie in the key's range; its unit names what it counts
// in the error.
bool CSocksServerSettingsLoader::ReadInRange(const CSettingsKey& key, uint32_t& nField) {
    UINT nValue = 0;
    if (!ReadInt(key.m_pszName, static_cast<int>(nField), nValue)) {
        return false;
    }
    if (nValue < key.m_nLeast || nValue > key.m_nMost) {
        m_sError = "Invalid value \"" + m_Profile.GetProfileString(kSection, key.m_pszName) +
                   "\" for key \"" + key.m_pszName + "\" in section [" + kSection +
                   "] of the INI file " + m_Profile.GetPath() + ": expected a number of " +
                   key.m_pszUnit + " from " + std::to_string(key.m_nLeast) + " to " +
                   std::to_string(key.m_nMost);
        return false;
    }
    nField = nValue;
    return true;
}

// "auto" (in any case) or a number in the key's range; "auto" takes one a
// CPU the process may run on, at most the most a number may give.
bool CSocksServerSettingsLoader::ReadAutoOrInRange(const CSettingsKey& key,
                                                   CSocksServerSettings& settings) {
    uint32_t& nField = settings.*std::get<uint32_t CSocksServerSettings::*>(key.m_Field);
    const std::string sValue = ReadString(key.m_pszName, "");
    settings.*key.m_pAuto = EqualsIgnoringCase(sValue, kAuto);
    if (settings.*key.m_pAuto) {
        nField = GetProcessCpuCount();
        return true;
    }
    UINT nValue = 0;
    if (m_Profile.GetProfileInt(kSection, key.m_pszName, static_cast<int>(nField), nValue) &&
        nValue >= key.m_nLeast && nValue <= key.m_nMost) {
        nField = nValue;
        return true;
    }
    m_sError = "Invalid value \"" + sValue + "\" for key \"" + key.m_pszName + "\" in section [" +
               kSection + "] of the INI file " + m_Profile.GetPath() + ": expected " + kAuto +
               " (one a CPU) or a number of " + key.m_pszUnit + " from " +
               std::to_string(key.m_nLeast) + " to " + std::to_string(key.m_nMost);
    return false;
}

// The one place where numbers are read. On failure the key is read a second time as text, because
// nValue cannot show what was written there. The range in the message joins those of a signed and
// an unsigned 32-bit number.
bool CSocksServerSettingsLoader::ReadInt(const char* pszKey, int nDefault, UINT& nValue) {
    if (m_Profile.GetProfileInt(kSection, pszKey, nDefault, nValue)) {
        return true;
    }
    m_sError = "Invalid value \"" + m_Profile.GetProfileString(kSection, pszKey) + "\" for key \"" +
               pszKey + "\" in section [" + kSection + "] of the INI file " + m_Profile.GetPath() +
               ": expected a decimal number from -2147483648 to 4294967295";
    return false;
}

std::string CSocksServerSettingsLoader::ReadString(const char* pszKey,
                                                   const char* pszDefault) const {
    return m_Profile.GetProfileString(kSection, pszKey, pszDefault);
}
