#include "app/CSocksServerSettingsLoader.h"

#include <cctype>

namespace {

constexpr const char* kSection = "General";
constexpr UINT kMaxRelayBufferSize = 1048576;
constexpr UINT kMaxEventThreads = 64;
constexpr const char* kEventThreads = "EventThreads";
constexpr const char* kAuto = "auto";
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
    UINT nPort = 0;
    if (!ReadInt("Port", 1080, nPort)) {
        return false;
    }
    settings.m_Port = static_cast<uint16_t>(nPort & 0xFFFF);
    settings.m_ListenBindAddress = ReadString("ListenBindAddress", "");
    settings.m_ConnectBindAddress = ReadString("ConnectBindAddress", "");
    const bool bRead =
        ReadField("ReadTimeout", settings.m_ReadTimeout) &&
        ReadField("ThreadPoolSize", settings.m_ThreadPoolSize) &&
        ReadField("WriteTimeout", settings.m_WriteTimeout) &&
        ReadField("ConnectTimeout", settings.m_ConnectTimeout) &&
        ReadField("NegotiationTimeout", settings.m_NegotiationTimeout) &&
        ReadBool("EnableThreadLifetime", settings.m_EnableThreadLifetime,
                 settings.m_EnableThreadLifetime) &&
        ReadField("ThreadLifetime", settings.m_ThreadLifetime) &&
        ReadBool("UseIOCPQueue", settings.m_UseIOCPQueue, settings.m_UseIOCPQueue) &&
        ReadBool("Socks4", settings.m_Socks4, settings.m_Socks4) &&
        ReadBool("Socks5", settings.m_Socks5, settings.m_Socks5) &&
        ReadBool("AnonymousAuthentication", settings.m_AnonymousAuthentication,
                 settings.m_AnonymousAuthentication) &&
        ReadBool("UsernamePasswordAuthentication", settings.m_UsernamePasswordAuthentication,
                 settings.m_UsernamePasswordAuthentication) &&
        ReadBool("HalfClose", settings.m_HalfClose, settings.m_HalfClose) &&
        ReadField("IdleTimeout", settings.m_IdleTimeout) &&
        ReadBool("Bind", settings.m_Bind, settings.m_Bind) &&
        ReadBool("Socks4a", settings.m_Socks4a, settings.m_Socks4a) &&
        ReadBool("UdpAssociate", settings.m_UdpAssociate, settings.m_UdpAssociate);
    if (!bRead) {
        return false;
    }
    settings.m_Username = ReadString("Username", settings.m_Username.c_str());
    settings.m_Password = ReadString("Password", settings.m_Password.c_str());
    settings.m_LogFile = ReadString("LogFile", settings.m_LogFile.c_str());
    return ReadInRange("RelayBufferSize", 1, kMaxRelayBufferSize, "bytes",
                       settings.m_RelayBufferSize) &&
           ReadEventThreads(settings) && ReadAccessRules(settings);
}

bool CSocksServerSettingsLoader::ReadAccessRules(CSocksServerSettings& settings) {
    return ReadAddressRules("AllowClients", false, settings.m_AllowClients) &&
           ReadAddressRules("AllowDestinations", true, settings.m_AllowDestinations) &&
           ReadAddressRules("DenyDestinations", true, settings.m_DenyDestinations) &&
           ReadPortRanges("AllowDestinationPorts", settings.m_AllowDestinationPorts) &&
           ReadField("MaxClientsPerAddress", settings.m_MaxClientsPerAddress);
}

bool CSocksServerSettingsLoader::ReadAddressRules(const char* pszKey, bool bAllowPorts,
                                                  CAddressRuleList& rules) {
    std::string sEntry;
    if (rules.Parse(ReadString(pszKey, rules.GetText().c_str()), bAllowPorts, sEntry)) {
        return true;
    }
    return InvalidEntry(pszKey, sEntry, bAllowPorts ? kDestinationRules : kClientRules);
}

bool CSocksServerSettingsLoader::ReadPortRanges(const char* pszKey, CPortRangeList& ranges) {
    std::string sEntry;
    if (ranges.Parse(ReadString(pszKey, ranges.GetText().c_str()), sEntry)) {
        return true;
    }
    return InvalidEntry(pszKey, sEntry, kPortRanges);
}

bool CSocksServerSettingsLoader::InvalidEntry(const char* pszKey, const std::string& sEntry,
                                              const char* pszExpected) {
    m_sError = "Invalid entry \"" + sEntry + "\" for key \"" + pszKey + "\" in section [" +
               kSection + "] of the INI file " + m_Profile.GetPath() + ": expected " + pszExpected;
    return false;
}

// A number that must lie from nLeast to nMost; pszWhat names what it counts
// in the error.
bool CSocksServerSettingsLoader::ReadInRange(const char* pszKey, UINT nLeast, UINT nMost,
                                             const char* pszWhat, uint32_t& nField) {
    UINT nValue = 0;
    if (!ReadInt(pszKey, static_cast<int>(nField), nValue)) {
        return false;
    }
    if (nValue < nLeast || nValue > nMost) {
        m_sError = "Invalid value \"" + m_Profile.GetProfileString(kSection, pszKey) +
                   "\" for key \"" + pszKey + "\" in section [" + kSection + "] of the INI file " +
                   m_Profile.GetPath() + ": expected a number of " + pszWhat + " from " +
                   std::to_string(nLeast) + " to " + std::to_string(nMost);
        return false;
    }
    nField = nValue;
    return true;
}

// "auto" (in any case) or a number of threads; "auto" takes one a CPU the
// process may run on, which is at most the 64 a number may give.
bool CSocksServerSettingsLoader::ReadEventThreads(CSocksServerSettings& settings) {
    const std::string sValue = ReadString(kEventThreads, "");
    settings.m_EventThreadsAuto = EqualsIgnoringCase(sValue, kAuto);
    if (settings.m_EventThreadsAuto) {
        settings.m_EventThreads = GetProcessCpuCount();
        return true;
    }
    UINT nValue = 0;
    if (m_Profile.GetProfileInt(kSection, kEventThreads, static_cast<int>(settings.m_EventThreads),
                                nValue) &&
        nValue <= kMaxEventThreads) {
        settings.m_EventThreads = nValue;
        return true;
    }
    m_sError = "Invalid value \"" + sValue + "\" for key \"" + kEventThreads + "\" in section [" +
               kSection + "] of the INI file " + m_Profile.GetPath() + ": expected " + kAuto +
               " (one a CPU) or a number of threads from 0 to " + std::to_string(kMaxEventThreads);
    return false;
}

template <typename TField>
bool CSocksServerSettingsLoader::ReadField(const char* pszKey, TField& field) {
    UINT nValue = 0;
    if (!ReadInt(pszKey, static_cast<int>(field), nValue)) {
        return false;
    }
    field = static_cast<TField>(nValue);
    return true;
}

bool CSocksServerSettingsLoader::ReadInt(const char* pszKey, int nDefault, UINT& nValue) {
    if (m_Profile.GetProfileInt(kSection, pszKey, nDefault, nValue)) {
        return true;
    }
    m_sError = "Invalid value \"" + m_Profile.GetProfileString(kSection, pszKey) + "\" for key \"" +
               pszKey + "\" in section [" + kSection + "] of the INI file " + m_Profile.GetPath() +
               ": expected a decimal number from -2147483648 to 4294967295";
    return false;
}

bool CSocksServerSettingsLoader::ReadBool(const char* pszKey, bool bDefault, bool& bValue) {
    UINT nValue = 0;
    if (!ReadInt(pszKey, bDefault ? 1 : 0, nValue)) {
        return false;
    }
    bValue = nValue != 0;
    return true;
}

std::string CSocksServerSettingsLoader::ReadString(const char* pszKey,
                                                   const char* pszDefault) const {
    return m_Profile.GetProfileString(kSection, pszKey, pszDefault);
}
