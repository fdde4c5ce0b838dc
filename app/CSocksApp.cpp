#include "app/CSocksApp.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "app/CServiceCommands.h"
#include "app/CSettingsKey.h"
#include "app/CSocksServerSettingsLoader.h"
#include "net/io/CConsoleInput.h"
#include "net/io/CProfileReader.h"
#include "net/io/CSystemError.h"
#include "net/io/FormatText.h"
#include "net/sync/CCriticalSection.h"
#include "net/sync/CSingleLock.h"
#include "server/CSocksServer.h"
#include "socks/login/CUserStore.h"
#include "socks/metrics/CMetrics.h"

namespace {

// The app that the control handler stops: a handler routine has no context.
CSocksApp* g_pApp = nullptr;

// Held by a stop request while it uses the app and its server, so that
// neither can go under it. Never destroyed: a control thread may still wait
// on it while the process exits.
CCriticalSection& AppLock() {
    static auto* pLock = new CCriticalSection;
    return *pLock;
}

// The path with the extension of its file name replaced (or one added).
std::string WithExtension(const std::string& sPath, const char* pszExtension) {
    const size_t nSlash = sPath.find_last_of(PATH_SEPARATORS);
    const size_t nName = nSlash == std::string::npos ? 0 : nSlash + 1;
    const size_t nDot = sPath.find_last_of('.');
    const size_t nBaseEnd = nDot != std::string::npos && nDot >= nName ? nDot : sPath.size();
    return sPath.substr(0, nBaseEnd) + "." + pszExtension;
}

}  // namespace

CSocksApp::ERequest CSocksApp::RequestOf(const std::string& sSwitch) {
    if (sSwitch == "-h" || sSwitch == "--help") {
        return ERequest::Help;
    }
    if (sSwitch == "-V" || sSwitch == "--version") {
        return ERequest::Version;
    }
    if (sSwitch == "--check") {
        return ERequest::Check;
    }
    if (sSwitch == "--hash-password") {
        return ERequest::HashPassword;
    }
    if constexpr (SERVICE_SWITCHES) {
        if (sSwitch == "--install-service") {
            return ERequest::InstallService;
        }
        if (sSwitch == "--uninstall-service") {
            return ERequest::UninstallService;
        }
        if (sSwitch == CServiceCommands::RUN_SWITCH) {
            return ERequest::RunService;
        }
    }
    return ERequest::Serve;
}

CSocksApp::CSocksApp(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        m_Arguments.emplace_back(argv[i]);
    }
    CSingleLock lock(&AppLock(), TRUE);
    g_pApp = this;
}

// Waits for a control handler that is still using the app.
CSocksApp::~CSocksApp() {
    CSingleLock lock(&AppLock(), TRUE);
    g_pApp = nullptr;
}

bool CSocksApp::InitInstance() {
    m_nExitCode = 1;
    WSADATA wsaData;
    // The call returns its error instead of leaving it as the last error.
    const int nStartup = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (nStartup != 0) {
        m_Output.PrintLine("Failed to initialise Winsock, Error:%u",
                           static_cast<unsigned>(nStartup));
        return false;
    }
    if (Run()) {
        m_nExitCode = 0;
    }
    // Last, once the server and all its sockets are gone.
    WSACleanup();
    return false;
}

// True after the help, the version, a check that found no fault or an orderly
// shutdown.
bool CSocksApp::Run() {
    if (!SetDefaultProfileName()) {
        return false;
    }
    const std::string sDefaultProfileName = m_sProfileName;
    ParseCommandLine();
    if (m_Request == ERequest::Help) {
        PrintHelp(sDefaultProfileName);
        return true;
    }
    if (m_Request == ERequest::Version) {
        m_Output.PrintLine("varnelsocks %s", VARNELSOCKS_VERSION);
        return true;
    }
    if (m_Request == ERequest::Check) {
        return CheckSettings();
    }
    if (m_Request == ERequest::HashPassword) {
        return HashPassword();
    }
    if (m_Request != ERequest::Serve) {
        return RunServiceCommand();
    }
    return LoadAndServe();
}

// Only a system with a service manager takes the service switches.
bool CSocksApp::RunServiceCommand() {
    std::string sLine;
    bool bDone = false;
    if constexpr (SERVICE_SWITCHES) {
        if (m_Request == ERequest::InstallService) {
            bDone = CServiceCommands::Install(m_sProfileName, sLine);
        } else if (m_Request == ERequest::UninstallService) {
            bDone = CServiceCommands::Uninstall(sLine);
        } else {
            bDone = CServiceCommands::Run(*this, sLine);
        }
    }
    if (!sLine.empty()) {
        m_Output.WriteLine(sLine);
    }
    return bDone;
}

// Its errors go to standard error, so that a line appended to a users file
// is a user or nothing.
bool CSocksApp::HashPassword() {
    CLineOutput errors(CLineOutput::EStream::StandardError);
    const std::string sName = m_HashArguments.empty() ? std::string() : m_HashArguments[0];
    if (!sName.empty() && !CUserStore::IsReadableName(sName)) {
        errors.PrintLine(
            "Invalid user name \"%s\" for --hash-password: expected 1 to %u bytes without \":\" "
            "or \"#\" and without blanks at either end",
            sName.c_str(), static_cast<unsigned>(CUserStore::MAX_NAME));
        return false;
    }
    uint32_t nIterations = CPasswordHash::DEFAULT_ITERATIONS;
    if (m_HashArguments.size() > 1) {
        const std::string& sCount = m_HashArguments[1];
        const auto [pEnd, error] =
            std::from_chars(sCount.data(), sCount.data() + sCount.size(), nIterations);
        if (error != std::errc() || pEnd != sCount.data() + sCount.size() || nIterations == 0 ||
            nIterations > CSystemCrypto::MAX_ITERATIONS) {
            errors.PrintLine(
                "Invalid iteration count \"%s\" for --hash-password: expected a number from 1 "
                "to %u",
                sCount.c_str(), CSystemCrypto::MAX_ITERATIONS);
            return false;
        }
    }
    std::string sPassword;
    if (!ReadNewPassword(sPassword)) {
        return false;
    }
    CPasswordHash hash;
    if (!hash.Make(sPassword, nIterations)) {
        errors.WriteLine("Failed to compute the password hash");
        return false;
    }
    m_Output.WriteLine(sName.empty() ? hash.GetText() : sName + ":" + hash.GetText());
    return true;
}

// A password a SOCKS 5 client can send; typed twice on a terminal, where
// the typing is not shown.
bool CSocksApp::ReadNewPassword(std::string& sPassword) {
    CLineOutput errors(CLineOutput::EStream::StandardError);
    if (!CConsoleInput::ReadHiddenLine("Password: ", sPassword)) {
        errors.WriteLine("No password on standard input");
        return false;
    }
    if (sPassword.empty() || sPassword.size() > CUserStore::MAX_NAME) {
        errors.PrintLine("The password must be 1 to %u bytes long",
                         static_cast<unsigned>(CUserStore::MAX_NAME));
        return false;
    }
    if (CConsoleInput::IsTerminal()) {
        std::string sAgain;
        if (!CConsoleInput::ReadHiddenLine("Password again: ", sAgain) || sAgain != sPassword) {
            errors.WriteLine("The passwords differ");
            return false;
        }
    }
    return true;
}

bool CSocksApp::LoadAndServe() {
    auto pSettings = std::make_shared<CSocksServerSettings>();
    if (!LoadSettings(*pSettings) || !OpenLogFile(*pSettings) || !Validate(*pSettings)) {
        return false;
    }
    return RunServer(pSettings);
}

// What start-up reads, without a log file or a server.
bool CSocksApp::CheckSettings() {
    CSocksServerSettings settings;
    if (!LoadSettings(settings) || !Validate(settings)) {
        return false;
    }
    PrintReport(settings);
    return true;
}

// A service has no console: from the start its lines go to the file beside
// the INI, known before the INI is read, unless the INI names another. When
// even that file cannot be opened, the exit code alone tells of the failure.
DWORD CSocksApp::RunService(IServiceStatus& status) {
    if (!m_Output.OpenFile(WithExtension(m_sProfileName, "log"))) {
        return 1;
    }
    m_pServiceStatus = &status;
    const bool bServed = LoadAndServe();
    m_pServiceStatus = nullptr;
    return bServed ? 0 : 1;
}

void CSocksApp::StopService() {
    CSingleLock lock(&AppLock(), TRUE);
    StopServer();
}

void CSocksApp::ReloadService() {
    CSingleLock lock(&AppLock(), TRUE);
    Reload();
}

BOOL CSocksApp::ConsoleCtrlHandler(DWORD dwCtrlType) {
    CSingleLock lock(&AppLock(), TRUE);
    if (g_pApp == nullptr) {
        return TRUE;
    }
    if (dwCtrlType == CTRL_RELOAD_EVENT) {
        g_pApp->Reload();
    } else {
        g_pApp->StopServer();
    }
    return TRUE;
}

// With the app's lock held.
void CSocksApp::StopServer() {
    m_Output.WriteLine("Received request to shut down the Socks Server");
    if (m_pServer != nullptr) {
        m_pServer->Stop();
    }
}

void CSocksApp::PublishServer(CSocksServer* pServer) {
    CSingleLock lock(&AppLock(), TRUE);
    m_pServer = pServer;
}

void CSocksApp::PublishRunning(std::shared_ptr<const CSocksServerSettings> pSettings) {
    CSingleLock lock(&AppLock(), TRUE);
    m_pRunning = std::move(pSettings);
}

// Every reload, applied or not, ends here. The log file is reopened even
// when the INI file is broken: a rotation must not wait for it.
void CSocksApp::Reload() {
    if (m_pServer == nullptr || m_pRunning == nullptr) {
        return;  // not serving yet, or any more
    }
    ReopenLogFile();
    if (!ApplyReload()) {
        m_Output.WriteLine("Reload failed; the running settings are kept");
        ProcessMetrics().ReloadFailed();
        return;
    }
    ProcessMetrics().ReloadDone();
}

bool CSocksApp::ApplyReload() {
    auto pLoaded = std::make_shared<CSocksServerSettings>();
    if (!LoadSettings(*pLoaded) || !Validate(*pLoaded)) {
        return false;
    }
    ReportChanges(*m_pRunning, *pLoaded);
    PrintUsersFile(*pLoaded);
    m_pRunning = pLoaded;
    m_pServer->UseSettings(pLoaded);
    m_Output.PrintLine("Reloaded the INI file %s", m_sProfileName.c_str());
    return true;
}

// An empty value is written as "", so that the line still reads; a secret
// is named without its values.
void CSocksApp::ReportChanges(const CSocksServerSettings& running, CSocksServerSettings& loaded) {
    const auto quoted = [](const std::string& sValue) {
        return sValue.empty() ? std::string("\"\"") : sValue;
    };
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        const std::string sWas = key.ValueText(running);
        const std::string sIs = key.ValueText(loaded);
        if (sWas == sIs) {
            continue;
        }
        std::string sLine = std::string(key.m_pszName) + " changed";
        if (!key.m_bSecret) {
            sLine += " from " + quoted(sWas) + " to " + quoted(sIs);
        }
        if (!key.m_bChangesWhileRunning) {
            sLine += "; it takes effect at the next start";
            key.CopyValue(running, loaded);
        }
        m_Output.WriteLine(sLine);
    }
}

void CSocksApp::ReopenLogFile() {
    if (!m_Output.ReopenFile()) {
        ReportLogFileFailure(m_Output.GetFilePath());
    }
}

bool CSocksApp::SetDefaultProfileName() {
    char szModule[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    // A path that filled the whole buffer was cut short and names the wrong file.
    if (dwLength == 0 || dwLength >= MAX_PATH) {
        m_Output.PrintLine("Failed to get module filename, Error:%u",
                           static_cast<unsigned>(GetLastError()));
        return false;
    }
    m_sProfileName = WithExtension(szModule, "ini");
    return true;
}

// The first argument that is not a switch names the INI file, and the first
// help, version, check, password or service switch replaces serving; other
// switches have no effect. Up to two arguments after --hash-password are its
// user name and iteration count.
// What starts a switch is the platform's.
void CSocksApp::ParseCommandLine() {
    for (const std::string& sArgument : m_Arguments) {
        if (sArgument.empty()) {
            continue;
        }
        if (std::strchr(SWITCH_PREFIXES, sArgument.front()) == nullptr) {
            if (m_Request == ERequest::HashPassword && m_HashArguments.size() < 2) {
                m_HashArguments.push_back(sArgument);
            } else if (!m_bProfileNamed) {
                m_sProfileName = sArgument;
                m_bProfileNamed = true;
            }
        } else if (m_Request == ERequest::Serve) {
            m_Request = RequestOf(sArgument);
        }
    }
}

bool CSocksApp::LoadSettings(CSocksServerSettings& settings) {
    CProfileReader profile;
    if (!profile.Load(m_sProfileName)) {
        const DWORD dwError = GetLastError();
        // Only a missing file beside the executable means the defaults.
        if (m_bProfileNamed || !CProfileReader::IsMissingFile(dwError)) {
            m_Output.PrintLine("Failed to read the INI file %s, Error:%u (%s)",
                               m_sProfileName.c_str(), static_cast<unsigned>(dwError),
                               CSystemError::Describe(dwError).c_str());
            return false;
        }
    }
    CSocksServerSettingsLoader loader(profile);
    if (!loader.Load(settings)) {
        m_Output.WriteLine(loader.GetError());
        return false;
    }
    return true;
}

// Lines meant for a file do not go to standard output, so the failure goes
// to standard error; as the service, which has neither, to its own file.
bool CSocksApp::OpenLogFile(const CSocksServerSettings& settings) {
    if (settings.m_LogFile.empty() || m_Output.OpenFile(settings.m_LogFile)) {
        return true;
    }
    ReportLogFileFailure(settings.m_LogFile);
    return false;
}

// With the system's error of the failed open as the last error.
void CSocksApp::ReportLogFileFailure(const std::string& sPath) {
    const DWORD dwError = GetLastError();
    const std::string sLine =
        FormatText("Failed to open the log file %s, Error:%u (%s)", sPath.c_str(),
                   static_cast<unsigned>(dwError), CSystemError::Describe(dwError).c_str());
    if (m_pServiceStatus != nullptr) {
        m_Output.WriteLine(sLine);
    } else {
        CLineOutput(CLineOutput::EStream::StandardError).WriteLine(sLine);
    }
}

bool CSocksApp::Validate(const CSocksServerSettings& settings) {
    if (!settings.m_Socks4 && !settings.m_Socks5) {
        m_Output.WriteLine("Socks Server must be configured to support Socks 4 and / or Socks 5");
        return false;
    }
    if (!settings.m_AnonymousAuthentication && !settings.m_UsernamePasswordAuthentication) {
        m_Output.WriteLine(
            "Socks Server must be configured to support Anonymous and / or UserName / Password "
            "Authentication");
        return false;
    }
    return true;
}

bool CSocksApp::RunServer(const std::shared_ptr<const CSocksServerSettings>& pSettings) {
    // A file says first where it is, since nothing else there does.
    if (!m_Output.GetFilePath().empty()) {
        m_Output.PrintLine("Log file: %s", m_Output.GetFilePath().c_str());
    }
    m_Output.WriteLine("Socks server is starting...");
    auto pServer = std::make_unique<CSocksServer>(m_Output);
    PublishServer(pServer.get());
    const bool bServed = Serve(*pServer, pSettings);
    // Waits for a control handler that is still inside Stop or a reload.
    PublishRunning(nullptr);
    PublishServer(nullptr);
    pServer.reset();
    return bServed;
}

bool CSocksApp::Serve(CSocksServer& server,
                      const std::shared_ptr<const CSocksServerSettings>& pSettings) {
    // Before the start, so that a stop request from here on, however early,
    // reaches the server: one that comes before Start is kept for the listener.
    // The service takes its stop from the service manager instead, and a
    // console handler would also end it when a user logs off.
    if (m_pServiceStatus == nullptr && !SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        return false;
    }
    if (!server.Start(pSettings)) {
        m_Output.WriteLine("Failed to start up the socks server");
        return false;
    }
    PrintReport(*pSettings);
    if (!server.WorkersStarted()) {
        return false;
    }
    PublishRunning(pSettings);
    if (m_pServiceStatus != nullptr) {
        m_pServiceStatus->ReportRunning();
    }
    server.Wait();
    m_Output.WriteLine("Socks server has shut down...");
    return true;
}

void CSocksApp::PrintReport(const CSocksServerSettings& settings) {
    std::string sLine;
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        if (key.ReportLine(settings, sLine)) {
            m_Output.WriteLine(sLine);
        }
    }
    PrintUsersFile(settings);
}

// A file read again may hold other users under the same key.
void CSocksApp::PrintUsersFile(const CSocksServerSettings& settings) {
    if (settings.m_pUsers != nullptr) {
        m_Output.PrintLine("Users file: %s (%u users)", settings.m_UsersFile.c_str(),
                           static_cast<unsigned>(settings.m_pUsers->GetCount()));
    }
}

void CSocksApp::PrintHelp(const std::string& sDefaultProfileName) {
    m_Output.WriteLine("Usage: varnelsocks [INI-FILE]");
    m_Output.WriteLine("       varnelsocks --check [INI-FILE]");
    m_Output.WriteLine("       varnelsocks -h | --help | -V | --version");
    m_Output.WriteLine("       varnelsocks --hash-password [NAME [ITERATIONS]]");
    m_Output.WriteLine(
        "Serves SOCKS 4 and SOCKS 5 clients with the settings in section [General] of INI-FILE.");
    m_Output.PrintLine("Without INI-FILE it reads %s, the file beside the program;",
                       sDefaultProfileName.c_str());
    m_Output.WriteLine(
        "if that file is missing, every setting keeps its default, which listens on every "
        "interface.");
    m_Output.PrintLine("%s stops the server, which then exits with status 0.", STOP_REQUESTS);
    m_Output.PrintLine("%s reloads INI-FILE; relays in progress keep their settings.",
                       RELOAD_REQUESTS);
    m_Output.WriteLine(
        "  --check        read INI-FILE, print the report or the errors, exit 0 or 1");
    m_Output.WriteLine("  -h, --help     print this help and exit");
    m_Output.WriteLine("  -V, --version  print the version and exit");
    m_Output.WriteLine("  --hash-password [NAME [ITERATIONS]]");
    m_Output.WriteLine(
        "                 read a password from standard input and print its line of the");
    m_Output.PrintLine("                 users file, NAME:HASH; %u iterations by default",
                       CPasswordHash::DEFAULT_ITERATIONS);
    if constexpr (SERVICE_SWITCHES) {
        for (const char* pszLine : CServiceCommands::HELP) {
            m_Output.WriteLine(pszLine);
        }
    } else {
        m_Output.WriteLine(
            "As a service it runs from the package's systemd unit, varnelsocks.service.");
    }
}
