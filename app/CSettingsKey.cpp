#include "app/CSettingsKey.h"

namespace {

using S = CSocksServerSettings;
using EShown = CSettingsKey::EShown;

// Every key, in the order of the report. A new key keeps today's behaviour
// at its default and has a row in the README's key table and a line in the
// example INI file (a test checks both).
const CSettingsKey kKeys[] = {
    {.m_pszName = "Port",
     .m_Field = &S::m_Port,
     .m_pszLine = "Listening for incoming connections on port %s",
     .m_bChangesWhileRunning = false},
    {.m_pszName = "ListenBindAddress",
     .m_Field = &S::m_ListenBindAddress,
     .m_pszLine = "Binding to local address for incoming connections: %s",
     .m_eShown = EShown::WhenSet,
     .m_bChangesWhileRunning = false},
    {.m_pszName = "ConnectBindAddress",
     .m_Field = &S::m_ConnectBindAddress,
     .m_pszLine = "Binding to local address for onwards connections: %s",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "AllowClients",
     .m_Field = &S::m_AllowClients,
     .m_pszLine = "Allowed clients: %s",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "AllowDestinations",
     .m_Field = &S::m_AllowDestinations,
     .m_pszLine = "Allowed destinations: %s",
     .m_eShown = EShown::WhenSet,
     .m_bRulesWithPorts = true},
    {.m_pszName = "DenyDestinations",
     .m_Field = &S::m_DenyDestinations,
     .m_pszLine = "Denied destinations: %s",
     .m_eShown = EShown::WhenSet,
     .m_bRulesWithPorts = true},
    {.m_pszName = "AllowDestinationPorts",
     .m_Field = &S::m_AllowDestinationPorts,
     .m_pszLine = "Allowed destination ports: %s",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "MaxClientsPerAddress",
     .m_Field = &S::m_MaxClientsPerAddress,
     .m_pszLine = "Max clients per address: %s",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "ProxyProtocolFrom",
     .m_Field = &S::m_ProxyProtocolFrom,
     .m_pszLine = "Expecting a PROXY protocol header from: %s",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "ReadTimeout", .m_Field = &S::m_ReadTimeout, .m_pszLine = "Read timeout: %s ms"},
    {.m_pszName = "WriteTimeout",
     .m_Field = &S::m_WriteTimeout,
     .m_pszLine = "Write timeout: %s ms"},
    {.m_pszName = "ConnectTimeout",
     .m_Field = &S::m_ConnectTimeout,
     .m_pszLine = "Connect timeout: %s ms",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "NegotiationTimeout",
     .m_Field = &S::m_NegotiationTimeout,
     .m_pszLine = "Negotiation timeout: %s ms",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "RelayBufferSize",
     .m_Field = &S::m_RelayBufferSize,
     .m_pszLine = "Relay buffer size: %s bytes",
     .m_eShown = EShown::WhenNotDefault,
     .m_pszUnit = "bytes",
     .m_nLeast = 1,
     .m_nMost = 1048576},
    {.m_pszName = "HalfClose", .m_Field = &S::m_HalfClose, .m_pszLine = "Half-close: on"},
    {.m_pszName = "IdleTimeout",
     .m_Field = &S::m_IdleTimeout,
     .m_pszLine = "Idle timeout: %s ms",
     .m_eShown = EShown::WhenNotDefault},
    {.m_pszName = "HalfCloseTimeout",
     .m_Field = &S::m_HalfCloseTimeout,
     .m_pszLine = "Half-close timeout: %s ms",
     .m_eShown = EShown::WhenSet},
    {.m_pszName = "TrafficLog", .m_Field = &S::m_TrafficLog, .m_pszLine = "Traffic log: on"},
    // Checked as an address and a port as the metrics server starts.
    {.m_pszName = "MetricsAddress",
     .m_Field = &S::m_MetricsAddress,
     .m_pszLine = "Metrics: http://%s/metrics",
     .m_eShown = EShown::WhenSet,
     .m_bChangesWhileRunning = false},
    {.m_pszName = "ThreadPoolSize",
     .m_Field = &S::m_ThreadPoolSize,
     .m_pszLine = "Thread pool size: %s",
     .m_bChangesWhileRunning = false},
    {.m_pszName = "EventThreads",
     .m_Field = &S::m_EventThreads,
     .m_pszLine = "Event threads: %s",
     .m_eShown = EShown::WhenSet,
     .m_bChangesWhileRunning = false,
     .m_pszUnit = "threads",
     .m_nLeast = 0,
     .m_nMost = 64,
     .m_pAuto = &S::m_EventThreadsAuto},
    {.m_pszName = "DnsCache",
     .m_Field = &S::m_DnsCache,
     .m_pszLine = "DNS cache: on",
     .m_bChangesWhileRunning = false},
    {.m_pszName = "EnableThreadLifetime",
     .m_Field = &S::m_EnableThreadLifetime,
     .m_bChangesWhileRunning = false},
    {.m_pszName = "ThreadLifetime",
     .m_Field = &S::m_ThreadLifetime,
     .m_pszLine = "Threads in the thread pool will be recycled every %s minute(s)",
     .m_pUnder = &S::m_EnableThreadLifetime,
     .m_bChangesWhileRunning = false},
    {.m_pszName = "UseIOCPQueue",
     .m_Field = &S::m_UseIOCPQueue,
     .m_pszLine = "Using IOCP Thread pool queue",
     .m_pszOffLine = "Using Directed Thread pool queue",
     .m_bChangesWhileRunning = false},
    {.m_pszName = "Socks4", .m_Field = &S::m_Socks4, .m_pszLine = "Supporting Socks 4 clients"},
    {.m_pszName = "Socks4a",
     .m_Field = &S::m_Socks4a,
     .m_pszLine = "Supporting Socks 4a",
     .m_pUnder = &S::m_Socks4},
    {.m_pszName = "Socks5", .m_Field = &S::m_Socks5, .m_pszLine = "Supporting Socks 5 clients"},
    {.m_pszName = "UdpAssociate",
     .m_Field = &S::m_UdpAssociate,
     .m_pszLine = "Supporting UDP associate",
     .m_pUnder = &S::m_Socks5},
    {.m_pszName = "Bind", .m_Field = &S::m_Bind, .m_pszLine = "Supporting BIND"},
    {.m_pszName = "AnonymousAuthentication",
     .m_Field = &S::m_AnonymousAuthentication,
     .m_pszLine = "Supporting anonymous authentication"},
    {.m_pszName = "UsernamePasswordAuthentication",
     .m_Field = &S::m_UsernamePasswordAuthentication,
     .m_pszLine = "Supporting Username / Password authentication"},
    {.m_pszName = "Username",
     .m_Field = &S::m_Username,
     .m_pszLine = "Valid user is: %s",
     .m_pUnder = &S::m_UsernamePasswordAuthentication},
    {.m_pszName = "Password",
     .m_Field = &S::m_Password,
     .m_pszLine = "Valid password is: %s",
     .m_pUnder = &S::m_UsernamePasswordAuthentication,
     .m_bSecret = true},
    // Its line, with the count of users, follows the table's.
    {.m_pszName = "UsersFile", .m_Field = &S::m_UsersFile},
    // The "Log file:" line comes first, from the output that opened it.
    {.m_pszName = "LogFile", .m_Field = &S::m_LogFile, .m_bChangesWhileRunning = false},
};

std::string TextOf(uint16_t nValue) {
    return std::to_string(nValue);
}
std::string TextOf(uint32_t nValue) {
    return std::to_string(nValue);
}
std::string TextOf(int32_t nValue) {
    return std::to_string(nValue);
}
std::string TextOf(bool bValue) {
    return bValue ? "1" : "0";
}
std::string TextOf(const std::string& sValue) {
    return sValue;
}
std::string TextOf(const CAddressRuleList& rules) {
    return rules.GetText();
}
std::string TextOf(const CPortRangeList& ranges) {
    return ranges.GetText();
}

// The line with the value in place of its %s.
std::string WithValue(const char* pszLine, const std::string& sValue) {
    std::string sLine(pszLine);
    const size_t nAt = sLine.find("%s");
    return nAt == std::string::npos ? sLine : sLine.replace(nAt, 2, sValue);
}

}  // namespace

std::span<const CSettingsKey> CSettingsKey::Table() {
    return kKeys;
}

std::string CSettingsKey::ValueText(const CSettings& settings) const {
    if (IsAuto(settings)) {
        return "auto";
    }
    return FieldText(settings);
}

bool CSettingsKey::ReportLine(const CSettings& settings, std::string& sLine) const {
    if (m_pUnder != nullptr && !(settings.*m_pUnder)) {
        return false;
    }
    const std::string sValue = FieldText(settings);
    const char* pszLine = m_pszLine;
    if (IsSwitch()) {
        pszLine = sValue == "1" ? m_pszLine : m_pszOffLine;
    } else if (m_eShown == EShown::WhenSet) {
        pszLine = sValue.empty() || sValue == "0" ? nullptr : m_pszLine;
    } else if (m_eShown == EShown::WhenNotDefault) {
        pszLine = sValue == ValueText(CSettings()) ? nullptr : m_pszLine;
    }
    if (pszLine == nullptr) {
        return false;
    }
    sLine = WithValue(pszLine, m_bSecret ? std::string(sValue.size(), '*') : sValue);
    if (IsAuto(settings)) {
        sLine += " (auto)";
    }
    return true;
}

void CSettingsKey::CopyValue(const CSettings& from, CSettings& to) const {
    std::visit([&from, &to](auto pMember) { to.*pMember = from.*pMember; }, m_Field);
    if (m_pAuto != nullptr) {
        to.*m_pAuto = from.*m_pAuto;
    }
}

bool CSettingsKey::IsAuto(const CSettings& settings) const {
    return m_pAuto != nullptr && settings.*m_pAuto;
}

std::string CSettingsKey::FieldText(const CSettings& settings) const {
    return std::visit([&settings](auto pMember) { return TextOf(settings.*pMember); }, m_Field);
}
