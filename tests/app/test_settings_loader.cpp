// Loading the settings record from INI files.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/CSocksServerSettingsLoader.h"
#include "tests/app/CTempIniFile.h"

namespace {

struct LoadedSettings {
    CSocksServerSettings m_Settings;
    bool m_bUseIOCPQueue = false;
};

std::string Describe(const LoadedSettings& loaded) {
    const CSocksServerSettings& s = loaded.m_Settings;
    return "Port=" + std::to_string(s.m_Port) + " Listen=" + s.m_ListenBindAddress +
           " Connect=" + s.m_ConnectBindAddress + " Read=" + std::to_string(s.m_ReadTimeout) +
           " Pool=" + std::to_string(s.m_ThreadPoolSize) +
           " Write=" + std::to_string(s.m_WriteTimeout) +
           " ConnectTimeout=" + std::to_string(s.m_ConnectTimeout) +
           " NegotiationTimeout=" + std::to_string(s.m_NegotiationTimeout) +
           " Recycle=" + std::to_string(s.m_EnableThreadLifetime) +
           " Lifetime=" + std::to_string(s.m_ThreadLifetime) +
           " IOCP=" + std::to_string(loaded.m_bUseIOCPQueue) + " S4=" + std::to_string(s.m_Socks4) +
           " S5=" + std::to_string(s.m_Socks5) +
           " Anon=" + std::to_string(s.m_AnonymousAuthentication) +
           " UserPass=" + std::to_string(s.m_UsernamePasswordAuthentication) +
           " User=" + s.m_Username + " Pass=" + s.m_Password +
           " Relay=" + std::to_string(s.m_RelayBufferSize) +
           " HalfClose=" + std::to_string(s.m_HalfClose) +
           " Idle=" + std::to_string(s.m_IdleTimeout) +
           " UdpAssociate=" + std::to_string(s.m_UdpAssociate);
}

LoadedSettings LoadText(const std::string& sText) {
    CTempIniFile file(sText);
    CProfileReader profile;
    EXPECT_TRUE(profile.Load(file.Path()));
    LoadedSettings loaded;
    CSocksServerSettingsLoader loader(profile);
    EXPECT_TRUE(loader.Load(loaded.m_Settings, loaded.m_bUseIOCPQueue)) << loader.GetError();
    return loaded;
}

struct LoadCase {
    const char* pszName;
    const char* pszText;
    std::function<void(LoadedSettings&)> fnExpect;  // changes from the defaults
};

class SettingsLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, GivesTheRecord) {
    LoadedSettings expected;
    GetParam().fnExpect(expected);
    EXPECT_EQ(Describe(LoadText(GetParam().pszText)), Describe(expected));
}

INSTANTIATE_TEST_SUITE_P(
    IniFiles, SettingsLoad,
    testing::Values(
        LoadCase{"EmptyFile", "", [](LoadedSettings&) {}},
        LoadCase{"OtherSectionOnly", "[Other]\nPort=1\nSocks4=0\n", [](LoadedSettings&) {}},
        LoadCase{"PortOver16Bits", "[General]\nPort=70000\n",
                 [](LoadedSettings& l) { l.m_Settings.m_Port = 70000 & 0xFFFF; }},
        LoadCase{"NegativePortKeepsLow16Bits", "[General]\nPort=-1\n",
                 [](LoadedSettings& l) { l.m_Settings.m_Port = 0xFFFF; }},
        LoadCase{"BooleanTwoAndZero", "[General]\nSocks4=2\nSocks5=0\nUseIOCPQueue=-3\n",
                 [](LoadedSettings& l) {
                     l.m_Settings.m_Socks5 = false;
                     l.m_bUseIOCPQueue = true;
                 }},
        LoadCase{"UserWithoutPassword", "[General]\nUsername=alice\n",
                 [](LoadedSettings& l) { l.m_Settings.m_Username = "alice"; }},
        LoadCase{"KeyCaseAndBlanks",
                 " [ GENERAL ] \n  port  =  2080 \n\tlistenbindaddress = 127.0.0.1 \n"
                 "USERNAME= bob smith \npassWord =s3cret\n",
                 [](LoadedSettings& l) {
                     l.m_Settings.m_Port = 2080;
                     l.m_Settings.m_ListenBindAddress = "127.0.0.1";
                     l.m_Settings.m_Username = "bob smith";
                     l.m_Settings.m_Password = "s3cret";
                 }},
        LoadCase{"EveryKey",
                 "[General]\nPort=1081\nListenBindAddress=::1\nConnectBindAddress=127.0.0.2\n"
                 "ReadTimeout=100\nThreadPoolSize=3\nWriteTimeout=200\nConnectTimeout=300\n"
                 "NegotiationTimeout=400\nEnableThreadLifetime=1\n"
                 "ThreadLifetime=5\nUseIOCPQueue=1\nSocks4=0\nSocks5=1\n"
                 "AnonymousAuthentication=0\nUsernamePasswordAuthentication=1\n"
                 "Username=u\nPassword=p\nRelayBufferSize=65536\nHalfClose=1\n"
                 "IdleTimeout=300000\nUdpAssociate=1\n",
                 [](LoadedSettings& l) {
                     CSocksServerSettings& s = l.m_Settings;
                     s.m_Port = 1081;
                     s.m_ListenBindAddress = "::1";
                     s.m_ConnectBindAddress = "127.0.0.2";
                     s.m_ReadTimeout = 100;
                     s.m_ThreadPoolSize = 3;
                     s.m_WriteTimeout = 200;
                     s.m_ConnectTimeout = 300;
                     s.m_NegotiationTimeout = 400;
                     s.m_EnableThreadLifetime = true;
                     s.m_ThreadLifetime = 5;
                     l.m_bUseIOCPQueue = true;
                     s.m_Socks4 = false;
                     s.m_AnonymousAuthentication = false;
                     s.m_Username = "u";
                     s.m_Password = "p";
                     s.m_RelayBufferSize = 65536;
                     s.m_HalfClose = true;
                     s.m_IdleTimeout = 300000;
                     s.m_UdpAssociate = true;
                 }},
        LoadCase{"RelayBufferSizeAtItsLimits", "[General]\nRelayBufferSize=1048576\n",
                 [](LoadedSettings& l) { l.m_Settings.m_RelayBufferSize = 1048576; }},
        LoadCase{"NumbersStoredWithoutRangeChecks",
                 "[General]\nReadTimeout=-1\nThreadPoolSize=-4\nThreadLifetime=0\n"
                 "ConnectTimeout=-1\nIdleTimeout=-1\nHalfClose=-2\n",
                 [](LoadedSettings& l) {
                     l.m_Settings.m_ReadTimeout = 0xFFFFFFFF;
                     l.m_Settings.m_ConnectTimeout = 0xFFFFFFFF;
                     l.m_Settings.m_IdleTimeout = 0xFFFFFFFF;
                     l.m_Settings.m_HalfClose = true;
                     l.m_Settings.m_ThreadPoolSize = -4;
                     l.m_Settings.m_ThreadLifetime = 0;
                 }}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.pszName; });

TEST(SettingsLoad, AbsentFileGivesTheDefaults) {
    CProfileReader profile;
    EXPECT_FALSE(profile.Load("/nonexistent-dir/varnelsocks.ini"));
    LoadedSettings loaded;
    CSocksServerSettingsLoader loader(profile);
    ASSERT_TRUE(loader.Load(loaded.m_Settings, loaded.m_bUseIOCPQueue));
    EXPECT_EQ(Describe(loaded), Describe(LoadedSettings{}));
    EXPECT_EQ(loaded.m_Settings.m_Port, 1080);
    EXPECT_TRUE(loaded.m_Settings.m_Socks4 && loaded.m_Settings.m_Socks5);
    EXPECT_EQ(loaded.m_Settings.m_ThreadPoolSize, 20);
}

TEST(SettingsLoad, ValueThatIsNotANumberNamesTheKeyAndTheFile) {
    for (const char* pszLine : {"Socks4=yes", "ThreadPoolSize=10O", "Port=", "UseIOCPQueue=on",
                                "ConnectTimeout=10s", "NegotiationTimeout=0x10"}) {
        CTempIniFile file(std::string("[General]\n") + pszLine + "\n");
        CProfileReader profile;
        ASSERT_TRUE(profile.Load(file.Path()));
        LoadedSettings loaded;
        CSocksServerSettingsLoader loader(profile);
        EXPECT_FALSE(loader.Load(loaded.m_Settings, loaded.m_bUseIOCPQueue)) << pszLine;
        const std::string sKey(pszLine, std::string(pszLine).find('='));
        EXPECT_NE(loader.GetError().find("\"" + sKey + "\""), std::string::npos)
            << loader.GetError();
        EXPECT_NE(loader.GetError().find(file.Path()), std::string::npos) << loader.GetError();
        EXPECT_EQ(loader.GetError().find('\n'), std::string::npos);
    }
}

TEST(SettingsLoad, RelayBufferSizeOutsideItsRangeNamesTheKeyTheValueAndTheRange) {
    for (const char* pszValue : {"0", "-1", "1048577", "4294967295"}) {
        CTempIniFile file(std::string("[General]\nRelayBufferSize=") + pszValue + "\n");
        CProfileReader profile;
        ASSERT_TRUE(profile.Load(file.Path()));
        LoadedSettings loaded;
        CSocksServerSettingsLoader loader(profile);
        EXPECT_FALSE(loader.Load(loaded.m_Settings, loaded.m_bUseIOCPQueue)) << pszValue;
        const std::string& sError = loader.GetError();
        EXPECT_NE(sError.find("\"RelayBufferSize\""), std::string::npos) << sError;
        EXPECT_NE(sError.find(std::string("\"") + pszValue + "\""), std::string::npos) << sError;
        EXPECT_NE(sError.find("from 1 to 1048576"), std::string::npos) << sError;
    }
}

}  // namespace
