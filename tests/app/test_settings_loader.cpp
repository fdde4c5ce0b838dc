// Loading the settings record from INI files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "app/CSocksServerSettingsLoader.h"
#include "socks/login/CUserStore.h"
#include "tests/app/CTempIniFile.h"

namespace {

// Writes INI text to a temporary file, reads it with CProfileReader and has
// CSocksServerSettingsLoader fill a CSocksServerSettings from it. Loads that succeed are compared
// as text: Describe flattens the loaded record and an expected one, which starts from the defaults
// and takes the changes its case lists. Loads that fail are judged by the message in GetError,
// which has to name the key or file at fault. The later tests cover the users file, which the INI
// names by path and which ends up as a user store in the record.
struct LoadedSettings {
    CSocksServerSettings m_Settings;
};

// One string for the whole record lets a single EXPECT_EQ compare all of it and print both sides
// when they differ. A field missing here goes unnoticed by the table tests, so a new setting needs
// its part added. m_UsersFile and m_pUsers are left out; the users file tests check them directly.
// The " (auto)" mark tells an automatic thread count from the same number written out.
std::string Describe(const LoadedSettings& loaded) {
    const CSocksServerSettings& s = loaded.m_Settings;
    return "Port=" + std::to_string(s.m_Port) + " Listen=" + s.m_ListenBindAddress +
           " Connect=" + s.m_ConnectBindAddress + " Read=" + std::to_string(s.m_ReadTimeout) +
           " Pool=" + std::to_string(s.m_ThreadPoolSize) +
           " EventThreads=" + std::to_string(s.m_EventThreads) +
           (s.m_EventThreadsAuto ? " (auto)" : "") + " Write=" + std::to_string(s.m_WriteTimeout) +
           " ConnectTimeout=" + std::to_string(s.m_ConnectTimeout) +
           " NegotiationTimeout=" + std::to_string(s.m_NegotiationTimeout) +
           " Recycle=" + std::to_string(s.m_EnableThreadLifetime) +
           " Lifetime=" + std::to_string(s.m_ThreadLifetime) +
           " IOCP=" + std::to_string(s.m_UseIOCPQueue) + " S4=" + std::to_string(s.m_Socks4) +
           " S5=" + std::to_string(s.m_Socks5) +
           " Anon=" + std::to_string(s.m_AnonymousAuthentication) +
           " UserPass=" + std::to_string(s.m_UsernamePasswordAuthentication) +
           " User=" + s.m_Username + " Pass=" + s.m_Password +
           " Relay=" + std::to_string(s.m_RelayBufferSize) +
           " HalfClose=" + std::to_string(s.m_HalfClose) +
           " Idle=" + std::to_string(s.m_IdleTimeout) +
           " HalfCloseTimeout=" + std::to_string(s.m_HalfCloseTimeout) +
           " AllowClients=" + s.m_AllowClients.GetText() +
           " AllowDestinations=" + s.m_AllowDestinations.GetText() +
           " DenyDestinations=" + s.m_DenyDestinations.GetText() +
           " AllowDestinationPorts=" + s.m_AllowDestinationPorts.GetText() +
           " MaxClientsPerAddress=" + std::to_string(s.m_MaxClientsPerAddress) +
           " ProxyProtocolFrom=" + s.m_ProxyProtocolFrom.GetText() +
           " Bind=" + std::to_string(s.m_Bind) + " S4a=" + std::to_string(s.m_Socks4a) +
           " UdpAssociate=" + std::to_string(s.m_UdpAssociate) + " LogFile=" + s.m_LogFile +
           " TrafficLog=" + std::to_string(s.m_TrafficLog) + " Metrics=" + s.m_MetricsAddress;
}

// The list that sText parses into; the test fails on a bad entry.
template <typename TList, typename... TFlag>
TList Parsed(const char* pszText, TFlag... bAllowPorts) {
    // The flag pack covers two signatures: CAddressRuleList::Parse takes a bool between the text
    // and the bad entry, CPortRangeList::Parse takes none. The pack therefore expands to one
    // argument or to nothing.
    TList list;
    std::string sBadEntry;
    EXPECT_TRUE(list.Parse(pszText, bAllowPorts..., sBadEntry)) << sBadEntry;
    return list;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function that returns void.
// After a failure the caller still gets a record, holding whatever the loader left in it.
LoadedSettings LoadText(const std::string& sText) {
    CTempIniFile file(sText);
    CProfileReader profile;
    EXPECT_TRUE(profile.Load(file.Path()));
    LoadedSettings loaded;
    CSocksServerSettingsLoader loader(profile);
    EXPECT_TRUE(loader.Load(loaded.m_Settings)) << loader.GetError();
    return loaded;
}

// The expected count is asked of the machine that runs the test, so it differs between hosts. The
// flag must be set as well, or Describe would lack its " (auto)" mark.
void ExpectAutoThreads(LoadedSettings& loaded) {
    loaded.m_Settings.m_EventThreads = GetProcessCpuCount();
    loaded.m_Settings.m_EventThreadsAuto = true;
}

struct LoadCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char* pszName;
    const char* pszText;
    std::function<void(LoadedSettings&)> fnExpect;  // changes from the defaults
};

// The plain TEST cases below share this name without a clash, since the parameterised ones are
// registered under the prefix IniFiles/.
class SettingsLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, GivesTheRecord) {
    LoadedSettings expected;
    // The case edits a default record, so a setting it doesn't mention is expected to keep its
    // default. A key that spills over into another field therefore fails the comparison too.
    GetParam().fnExpect(expected);
    EXPECT_EQ(Describe(LoadText(GetParam().pszText)), Describe(expected));
}

// An empty lambda expects the plain defaults, as for a file without a [General] section or for
// lists holding nothing but commas and blanks. Port keeps the low 16 bits of its number: 70000 is
// 0x11170, which leaves 0x1170 or 4464, and -1 leaves 65535.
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
                     // Any number but zero counts as true here, so 2 and -3 both switch their
                     // setting on. Socks4=2 needs no line because true is already its default.
                     l.m_Settings.m_Socks5 = false;
                     l.m_Settings.m_UseIOCPQueue = true;
                 }},
        LoadCase{"UserWithoutPassword", "[General]\nUsername=alice\n",
                 [](LoadedSettings& l) { l.m_Settings.m_Username = "alice"; }},
        LoadCase{"KeyCaseAndBlanks",
                 " [ GENERAL ] \n  port  =  2080 \n\tlistenbindaddress = 127.0.0.1 \n"
                 "USERNAME= bob smith \npassWord =s3cret\n",
                 [](LoadedSettings& l) {
                     // Section and key names match in any case, and blanks around the section
                     // name, the key and the value are dropped. Blanks inside a value stay, as in
                     // "bob smith".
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
                 "IdleTimeout=300000\nHalfCloseTimeout=60000\nAllowClients=127.0.0."
                 "1\nAllowDestinations=::1\n"
                 "DenyDestinations=10.0.0.0/8\nAllowDestinationPorts=22\n"
                 "MaxClientsPerAddress=4\nBind=1\nSocks4a=1\nUdpAssociate=1\n"
                 "LogFile=C:\\proxy\\office proxy.log\nProxyProtocolFrom=10.0.0.5, fd00::/8\n"
                 "TrafficLog=1\nMetricsAddress=127.0.0.1:9480\n",
                 [](LoadedSettings& l) {
                     // Socks5=1 and UsernamePasswordAuthentication=1 appear in the text but not
                     // below, because the expected record already has them on by default.
                     // EventThreads and UsersFile are absent from the text and have tests of their
                     // own.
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
                     l.m_Settings.m_UseIOCPQueue = true;
                     s.m_Socks4 = false;
                     s.m_AnonymousAuthentication = false;
                     s.m_Username = "u";
                     s.m_Password = "p";
                     s.m_RelayBufferSize = 65536;
                     s.m_HalfClose = true;
                     s.m_IdleTimeout = 300000;
                     s.m_HalfCloseTimeout = 60000;
                     // The flag says whether entries may carry a port. It is false for lists of
                     // peers, such as AllowClients and ProxyProtocolFrom, and true for the two
                     // destination lists.
                     s.m_AllowClients = Parsed<CAddressRuleList>("127.0.0.1", false);
                     s.m_AllowDestinations = Parsed<CAddressRuleList>("::1", true);
                     s.m_DenyDestinations = Parsed<CAddressRuleList>("10.0.0.0/8", true);
                     s.m_AllowDestinationPorts = Parsed<CPortRangeList>("22");
                     s.m_MaxClientsPerAddress = 4;
                     s.m_ProxyProtocolFrom = Parsed<CAddressRuleList>("10.0.0.5, fd00::/8", false);
                     s.m_Bind = true;
                     s.m_Socks4a = true;
                     s.m_UdpAssociate = true;
                     // In the INI text the backslashes are single and the blank is part of the
                     // path: the value is taken as it stands, with no escapes.
                     s.m_LogFile = "C:\\proxy\\office proxy.log";
                     s.m_TrafficLog = true;
                     s.m_MetricsAddress = "127.0.0.1:9480";
                 }},
        LoadCase{"AccessListsNormalised",
                 "[General]\nAllowClients=10.1.2.3/8,, ::FFFF:192.168.1.7 fd00::/8,\n"
                 "AllowDestinations=127.0.0.1:1081-1083 [::1]:22\n"
                 "DenyDestinations=[fd00::/8]:443, 10.0.0.1\n"
                 "AllowDestinationPorts=80, 443 8000-8999\nMaxClientsPerAddress=-1\n",
                 [](LoadedSettings& l) {
                     CSocksServerSettings& s = l.m_Settings;
                     s.m_AllowClients =
                         Parsed<CAddressRuleList>("10.0.0.0/8, 192.168.1.7/32, fd00::/8", false);
                     // A host without a prefix gets the full length, /32 for IPv4 and /128 for
                     // IPv6. With a port, the IPv6 prefix goes inside the brackets: [::1]:22
                     // becomes [::1/128]:22.
                     s.m_AllowDestinations =
                         Parsed<CAddressRuleList>("127.0.0.1/32:1081-1083, [::1/128]:22", true);
                     s.m_DenyDestinations =
                         Parsed<CAddressRuleList>("[fd00::/8]:443, 10.0.0.1/32", true);
                     s.m_AllowDestinationPorts = Parsed<CPortRangeList>("80, 443, 8000-8999");
                     // -1 is stored as its 32-bit pattern, 4294967295, not refused.
                     s.m_MaxClientsPerAddress = 0xFFFFFFFF;
                 }},
        LoadCase{"AccessListsEmpty",
                 "[General]\nAllowClients=\nAllowDestinations= , \nDenyDestinations=,\n"
                 "AllowDestinationPorts=\nMaxClientsPerAddress=0\n",
                 [](LoadedSettings&) {}},
        LoadCase{"RelayBufferSizeAtItsLimits", "[General]\nRelayBufferSize=1048576\n",
                 [](LoadedSettings& l) { l.m_Settings.m_RelayBufferSize = 1048576; }},
        LoadCase{"EventThreadsAtItsLimit", "[General]\nEventThreads=64\n",
                 [](LoadedSettings& l) { l.m_Settings.m_EventThreads = 64; }},
        LoadCase{"EventThreadsAuto", "[General]\nEventThreads=auto\n", ExpectAutoThreads},
        LoadCase{"EventThreadsAutoInAnyCase", "[General]\nEventThreads = AUTO \n",
                 ExpectAutoThreads},
        LoadCase{"NumbersStoredWithoutRangeChecks",
                 "[General]\nReadTimeout=-1\nThreadPoolSize=-4\nThreadLifetime=0\n"
                 "ConnectTimeout=-1\nIdleTimeout=-1\nHalfClose=-2\n",
                 [](LoadedSettings& l) {
                     // The loader accepts these numbers as they come. A timeout of -1 turns into
                     // 0xFFFFFFFF, while the thread pool size is signed and stays -4.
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
    // The reader is used although its Load failed: the loader then finds no keys and succeeds with
    // the defaults.
    EXPECT_FALSE(profile.Load("/nonexistent-dir/varnelsocks.ini"));
    LoadedSettings loaded;
    CSocksServerSettingsLoader loader(profile);
    ASSERT_TRUE(loader.Load(loaded.m_Settings));
    EXPECT_EQ(Describe(loaded), Describe(LoadedSettings{}));
    // Comparing with a fresh record can't notice a changed default, so a few defaults are pinned
    // by value.
    EXPECT_EQ(loaded.m_Settings.m_Port, 1080);
    EXPECT_TRUE(loaded.m_Settings.m_Socks4 && loaded.m_Settings.m_Socks5);
    EXPECT_EQ(loaded.m_Settings.m_ThreadPoolSize, 20);
}

// A key that is present must hold a whole decimal number. "10O" ends in the letter O, "10s" has a
// unit and "0x10" is hexadecimal; all are refused. An empty value such as "Port=" is an error as
// well, unlike a missing key, which gives the default.
TEST(SettingsLoad, ValueThatIsNotANumberNamesTheKeyAndTheFile) {
    for (const char* pszLine :
         {"Socks4=yes", "ThreadPoolSize=10O", "Port=", "UseIOCPQueue=on", "ConnectTimeout=10s",
          "NegotiationTimeout=0x10", "MaxClientsPerAddress=ten"}) {
        CTempIniFile file(std::string("[General]\n") + pszLine + "\n");
        CProfileReader profile;
        ASSERT_TRUE(profile.Load(file.Path()));
        LoadedSettings loaded;
        CSocksServerSettingsLoader loader(profile);
        EXPECT_FALSE(loader.Load(loaded.m_Settings)) << pszLine;
        // Takes the characters before the equals sign: for "Port=" find gives 4, so the key is
        // "Port". The search below includes the quotes, so a longer key that contains this one
        // doesn't match.
        const std::string sKey(pszLine, std::string(pszLine).find('='));
        EXPECT_NE(loader.GetError().find("\"" + sKey + "\""), std::string::npos)
            << loader.GetError();
        EXPECT_NE(loader.GetError().find(file.Path()), std::string::npos) << loader.GetError();
        // The message has to stay on one line.
        EXPECT_EQ(loader.GetError().find('\n'), std::string::npos);
    }
}

// EventThreads also takes a word, so text that isn't a number gets the same message as a number
// out of range.
constexpr const char* kEventThreadsAccepted =
    "expected auto (one a CPU) or a number of threads from 0 to 64";

// The limits themselves load in the table above; here 1048577 and 65 are one past them. 4294967295
// has the same 32 bits as -1, and both are refused, while the timeouts take -1.
TEST(SettingsLoad, NumberOutsideItsRangeNamesTheKeyTheValueAndTheRange) {
    const struct {
        const char* pszKey;
        const char* pszValue;
        const char* pszRange;
    } cases[] = {
        {"RelayBufferSize", "0", "from 1 to 1048576"},
        {"RelayBufferSize", "-1", "from 1 to 1048576"},
        {"RelayBufferSize", "1048577", "from 1 to 1048576"},
        {"RelayBufferSize", "4294967295", "from 1 to 1048576"},
        {"EventThreads", "65", kEventThreadsAccepted},
        {"EventThreads", "-1", kEventThreadsAccepted},
        {"EventThreads", "4294967295", kEventThreadsAccepted},
        {"EventThreads", "autox", kEventThreadsAccepted},
        {"EventThreads", "two", kEventThreadsAccepted},
        {"EventThreads", "", kEventThreadsAccepted},
    };
    for (const auto& c : cases) {
        CTempIniFile file(std::string("[General]\n") + c.pszKey + "=" + c.pszValue + "\n");
        CProfileReader profile;
        ASSERT_TRUE(profile.Load(file.Path()));
        LoadedSettings loaded;
        CSocksServerSettingsLoader loader(profile);
        EXPECT_FALSE(loader.Load(loaded.m_Settings)) << c.pszKey << "=" << c.pszValue;
        const std::string& sError = loader.GetError();
        EXPECT_NE(sError.find(std::string("\"") + c.pszKey + "\""), std::string::npos) << sError;
        // With the empty EventThreads value this looks for a pair of quotes with nothing between
        // them, so the message must show that the value was empty.
        EXPECT_NE(sError.find(std::string("\"") + c.pszValue + "\""), std::string::npos) << sError;
        EXPECT_NE(sError.find(c.pszRange), std::string::npos) << sError;
    }
}

TEST(SettingsLoad, BadAccessEntryNamesTheKeyTheEntryAndTheFile) {
    const std::string sAddresses = "an IPv4 or IPv6 address with an optional /prefix length";
    const std::string sClients = sAddresses + ", such as 10.0.0.0/8 or ::1";
    const std::string sDestinations = sAddresses +
                                      ", then an optional :port or :first-last range (an IPv6 "
                                      "one in brackets), such as 10.0.0.0/8:443 or [::1]:22";
    const std::string sPorts =
        "a port from 0 to 65535 or a range of them, such as 443 or 8000-8999";
    struct {
        const char* pszLine;
        const char* pszKey;
        const char* pszEntry;
        // Refers to one of the strings above, which are declared first and so outlive the table.
        const std::string& sExpected;
    } const cases[] = {
        {"AllowClients=10.0.0.0/8, 300.1.1.1", "AllowClients", "300.1.1.1", sClients},
        {"AllowClients=10.0.0.1:80", "AllowClients", "10.0.0.1:80", sClients},
        {"ProxyProtocolFrom=balancer.example", "ProxyProtocolFrom", "balancer.example", sClients},
        {"AllowDestinations=10.0.0.0/33", "AllowDestinations", "10.0.0.0/33", sDestinations},
        {"AllowDestinations=example.com", "AllowDestinations", "example.com", sDestinations},
        {"DenyDestinations=::1 [::1]:70000", "DenyDestinations", "[::1]:70000", sDestinations},
        {"DenyDestinations=1.2.3.4:90-80", "DenyDestinations", "1.2.3.4:90-80", sDestinations},
        {"AllowDestinationPorts=80,70000", "AllowDestinationPorts", "70000", sPorts},
        {"AllowDestinationPorts=9000-8000", "AllowDestinationPorts", "9000-8000", sPorts},
    };
    for (const auto& c : cases) {
        CTempIniFile file(std::string("[General]\n") + c.pszLine + "\n");
        CProfileReader profile;
        ASSERT_TRUE(profile.Load(file.Path()));
        LoadedSettings loaded;
        CSocksServerSettingsLoader loader(profile);
        EXPECT_FALSE(loader.Load(loaded.m_Settings)) << c.pszLine;
        EXPECT_EQ(loader.GetError(), std::string("Invalid entry \"") + c.pszEntry +
                                         "\" for key \"" + c.pszKey +
                                         "\" in section [General] of the INI file " + file.Path() +
                                         ": expected " + c.sExpected);
    }
}

}  // namespace

namespace {

// A users file beside an INI that names it.
struct UsersFileCase {
    const char* pszName;
    std::string sUsers;
    bool bLoads;
    const char* pszErrorAfterPath;  // what follows the file's path in the error
};

// A PBKDF2-SHA256 hash with 1000 iterations that the password "Wonder" matches, as the Verify call
// below shows. It has to stay above kUsersFileCases, which is built from it at start-up: objects
// in one source file are initialised in the order they are defined.
const std::string PASSLIB_WONDER =
    "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$3N4Pe4MoN9FfNwwlIx9QWgEtPGga98tWjU3VSN6kUbQ";

// The first case mixes \r\n and \n line ends and has a comment line between the users, and must
// still load.
const UsersFileCase kUsersFileCases[] = {
    {"TwoUsers", "alice:" + PASSLIB_WONDER + "\r\n# bob left\nbob:" + PASSLIB_WONDER + "\r\n", true,
     ""},
    {"ClearTextOnTheSecondLine", "alice:" + PASSLIB_WONDER + "\nbob:Wonder\n", false,
     ": a hash of an unknown format; expected NAME:HASH with HASH as "
     "$pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM"},
};

class UsersFileLoadTest : public ::testing::TestWithParam<UsersFileCase> {};

// A relative path is taken from the INI's folder, whatever the working one.
TEST_P(UsersFileLoadTest, ReadsTheFileBesideTheIniOrNamesItsLine) {
    const UsersFileCase& c = GetParam();
    CTempIniFile file("[General]\nUsersFile=users.txt\n");
    // Built from the INI's folder and the first separator, because the loader is expected to store
    // and report this same full path.
    const std::string sUsersPath = file.Dir() + PATH_SEPARATORS[0] + "users.txt";
    // Binary mode keeps the \r\n ends as written on each platform. The stream is a temporary,
    // closed at the end of this statement, so the text is on file before the loader reads it.
    std::ofstream(sUsersPath, std::ios::binary) << c.sUsers;
    CProfileReader profile;
    ASSERT_TRUE(profile.Load(file.Path()));
    CSocksServerSettings settings;
    CSocksServerSettingsLoader loader(profile);
    ASSERT_EQ(loader.Load(settings), c.bLoads) << loader.GetError();
    if (c.bLoads) {
        EXPECT_EQ(settings.m_UsersFile, sUsersPath);
        ASSERT_NE(settings.m_pUsers, nullptr);
        // The comment line doesn't count as a user.
        EXPECT_EQ(settings.m_pUsers->GetCount(), 2u);
        EXPECT_TRUE(settings.m_pUsers->Verify("bob", "Wonder"));
    } else {
        EXPECT_EQ(loader.GetError(),
                  "Invalid line 2 of the users file " + sUsersPath + c.pszErrorAfterPath);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, UsersFileLoadTest, ::testing::ValuesIn(kUsersFileCases),
                         [](const ::testing::TestParamInfo<UsersFileCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST(UsersFileLoadTest, AMissingFileStopsTheLoad) {
    CTempIniFile file("[General]\nUsersFile=absent.txt\n");
    CProfileReader profile;
    ASSERT_TRUE(profile.Load(file.Path()));
    CSocksServerSettings settings;
    CSocksServerSettingsLoader loader(profile);
    EXPECT_FALSE(loader.Load(settings));
    const std::string sPrefix =
        "Failed to read the users file " + file.Dir() + PATH_SEPARATORS[0] + "absent.txt, Error:";
    // rfind from position 0 matches at the very start or not at all. The rest is left unchecked,
    // since the system's error text varies.
    EXPECT_EQ(loader.GetError().rfind(sPrefix, 0), 0u) << loader.GetError();
}

// Username=bob alone creates no user store: without a UsersFile key the pointer stays null.
TEST(UsersFileLoadTest, NoKeyMeansNoUsers) {
    const LoadedSettings loaded = LoadText("[General]\nUsername=bob\n");
    EXPECT_EQ(loaded.m_Settings.m_UsersFile, "");
    EXPECT_EQ(loaded.m_Settings.m_pUsers, nullptr);
}

}  // namespace
