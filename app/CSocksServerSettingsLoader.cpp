#include "app/CSocksServerSettingsLoader.h"

namespace {

constexpr const char* kSection = "General";
constexpr UINT kMaxRelayBufferSize = 1048576;

}  // namespace

bool CSocksServerSettingsLoader::Load(CSocksServerSettings& settings, bool& bUseIOCPQueue) {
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
        ReadBool("UseIOCPQueue", false, bUseIOCPQueue) &&
        ReadBool("Socks4", settings.m_Socks4, settings.m_Socks4) &&
        ReadBool("Socks5", settings.m_Socks5, settings.m_Socks5) &&
        ReadBool("AnonymousAuthentication", settings.m_AnonymousAuthentication,
                 settings.m_AnonymousAuthentication) &&
        ReadBool("UsernamePasswordAuthentication", settings.m_UsernamePasswordAuthentication,
                 settings.m_UsernamePasswordAuthentication) &&
        ReadBool("HalfClose", settings.m_HalfClose, settings.m_HalfClose) &&
        ReadField("IdleTimeout", settings.m_IdleTimeout) &&
        ReadBool("UdpAssociate", settings.m_UdpAssociate, settings.m_UdpAssociate);
    if (!bRead) {
        return false;
    }
    settings.m_Username = ReadString("Username", settings.m_Username.c_str());
    settings.m_Password = ReadString("Password", settings.m_Password.c_str());
    return ReadRelayBufferSize(settings.m_RelayBufferSize);
}

bool CSocksServerSettingsLoader::ReadRelayBufferSize(uint32_t& nSize) {
    UINT nValue = 0;
    if (!ReadInt("RelayBufferSize", static_cast<int>(nSize), nValue)) {
        return false;
    }
    if (nValue < 1 || nValue > kMaxRelayBufferSize) {
        m_sError = "Invalid value \"" + m_Profile.GetProfileString(kSection, "RelayBufferSize") +
                   "\" for key \"RelayBufferSize\" in section [" + kSection + "] of the INI file " +
                   m_Profile.GetPath() + ": expected a number of bytes from 1 to " +
                   std::to_string(kMaxRelayBufferSize);
        return false;
    }
    nSize = nValue;
    return true;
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
