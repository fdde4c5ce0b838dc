#include "app/CSocksApp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/CSocksServerSettingsLoader.h"
#include "net/CCriticalSection.h"
#include "net/CProfileReader.h"
#include "net/CSingleLock.h"
#include "net/CSystemError.h"
#include "server/CSocksServer.h"

namespace {

CSocksServer* g_pServer = nullptr;

// Held by the control handler while it uses the server, so that clean-up
// cannot destroy it under it. Never destroyed: a control thread may still
// wait on it while the process exits.
CCriticalSection& ServerLock() {
    static auto* pLock = new CCriticalSection;
    return *pLock;
}

void PublishServer(CSocksServer* pServer) {
    CSingleLock lock(&ServerLock(), TRUE);
    g_pServer = pServer;
}

// Formats the whole text first so that it goes out in one write, then flushes.
[[gnu::format(printf, 1, 2)]] void Print(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    char szText[1024];
    const int nLength = std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    if (nLength < 0) {
        return;
    }
    std::string sText;
    if (static_cast<size_t>(nLength) < sizeof(szText)) {
        sText.assign(szText, static_cast<size_t>(nLength));
    } else {
        sText.resize(static_cast<size_t>(nLength) + 1);
        va_start(args, pszFormat);
        std::vsnprintf(sText.data(), sText.size(), pszFormat, args);
        va_end(args);
        sText.pop_back();
    }
    std::fwrite(sText.data(), 1, sText.size(), stdout);
    std::fflush(stdout);
}

// The executable's path with its extension replaced by "ini".
std::string ProfileNameOf(const std::string& sModule) {
    const size_t nSlash = sModule.find_last_of(PATH_SEPARATORS);
    const size_t nName = nSlash == std::string::npos ? 0 : nSlash + 1;
    const size_t nDot = sModule.find_last_of('.');
    const size_t nBaseEnd = nDot != std::string::npos && nDot >= nName ? nDot : sModule.size();
    return sModule.substr(0, nBaseEnd) + ".ini";
}

}  // namespace

CSocksApp::ERequest CSocksApp::RequestOf(const std::string& sSwitch) {
    if (sSwitch == "-h" || sSwitch == "--help") {
        return ERequest::Help;
    }
    if (sSwitch == "-V" || sSwitch == "--version") {
        return ERequest::Version;
    }
    return ERequest::Serve;
}

CSocksApp::CSocksApp(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        m_Arguments.emplace_back(argv[i]);
    }
}

bool CSocksApp::InitInstance() {
    m_nExitCode = 1;
    WSADATA wsaData;
    // The call returns its error instead of leaving it as the last error.
    const int nStartup = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (nStartup != 0) {
        Print("Failed to initialise Winsock, Error:%u\n", static_cast<unsigned>(nStartup));
        return false;
    }
    if (Run()) {
        m_nExitCode = 0;
    }
    // Last, once the server and all its sockets are gone.
    WSACleanup();
    return false;
}

// True after the help, the version or an orderly shutdown.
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
        Print("varnelsocks %s\n", VARNELSOCKS_VERSION);
        return true;
    }
    CSocksServerSettings settings;
    if (!LoadSettings(settings) || !Validate(settings)) {
        return false;
    }
    return RunServer(settings);
}

BOOL CSocksApp::ConsoleCtrlHandler(DWORD /*dwCtrlType*/) {
    Print("Received request to shut down the Socks Server\n");
    CSingleLock lock(&ServerLock(), TRUE);
    if (g_pServer != nullptr) {
        g_pServer->Stop();
    }
    return TRUE;
}

bool CSocksApp::SetDefaultProfileName() {
    char szModule[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    // A path that filled the whole buffer was cut short and names the wrong file.
    if (dwLength == 0 || dwLength >= MAX_PATH) {
        Print("Failed to get module filename, Error:%u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    m_sProfileName = ProfileNameOf(szModule);
    return true;
}

// The first argument that is not a switch names the INI file, and the first
// help or version switch replaces serving; other switches have no effect.
// What starts a switch is the platform's.
void CSocksApp::ParseCommandLine() {
    for (const std::string& sArgument : m_Arguments) {
        if (sArgument.empty()) {
            continue;
        }
        if (std::strchr(SWITCH_PREFIXES, sArgument.front()) == nullptr) {
            if (!m_bProfileNamed) {
                m_sProfileName = sArgument;
                m_bProfileNamed = true;
            }
        } else if (m_Request == ERequest::Serve) {
            m_Request = RequestOf(sArgument);
        }
    }
}

bool CSocksApp::LoadSettings(CSocksServerSettings& settings) const {
    CProfileReader profile;
    if (!profile.Load(m_sProfileName)) {
        const DWORD dwError = GetLastError();
        // Only a missing file beside the executable means the defaults.
        if (m_bProfileNamed || !CProfileReader::IsMissingFile(dwError)) {
            Print("Failed to read the INI file %s, Error:%u (%s)\n", m_sProfileName.c_str(),
                  static_cast<unsigned>(dwError), CSystemError::Describe(dwError).c_str());
            return false;
        }
    }
    CSocksServerSettingsLoader loader(profile);
    if (!loader.Load(settings)) {
        Print("%s\n", loader.GetError().c_str());
        return false;
    }
    return true;
}

bool CSocksApp::Validate(const CSocksServerSettings& settings) {
    if (!settings.m_Socks4 && !settings.m_Socks5) {
        Print("Socks Server must be configured to support Socks 4 and / or Socks 5\n");
        return false;
    }
    if (!settings.m_AnonymousAuthentication && !settings.m_UsernamePasswordAuthentication) {
        Print(
            "Socks Server must be configured to support Anonymous and / or UserName / Password "
            "Authentication\n");
        return false;
    }
    return true;
}

bool CSocksApp::RunServer(const CSocksServerSettings& settings) {
    Print("Socks server is starting...\n");
    auto pServer = std::make_unique<CSocksServer>();
    PublishServer(pServer.get());
    const bool bServed = Serve(*pServer, settings);
    // Waits for a control handler that is still inside Stop.
    PublishServer(nullptr);
    pServer.reset();
    return bServed;
}

bool CSocksApp::Serve(CSocksServer& server, const CSocksServerSettings& settings) {
    // Before the start, so that a stop request from here on, however early,
    // reaches the server: one that comes before Start is kept for the listener.
    if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        return false;
    }
    if (!server.Start(&settings)) {
        Print("Failed to start up the socks server\n");
        return false;
    }
    PrintReport(settings);
    if (!server.WorkersStarted()) {
        return false;
    }
    server.Wait();
    Print("Socks server has shut down...\n");
    return true;
}

void CSocksApp::PrintReport(const CSocksServerSettings& settings) {
    Print("Listening for incoming connections on port %d\n", settings.m_Port);
    if (!settings.m_ListenBindAddress.empty()) {
        Print("Binding to local address for incoming connections: %s\n",
              settings.m_ListenBindAddress.c_str());
    }
    if (!settings.m_ConnectBindAddress.empty()) {
        Print("Binding to local address for onwards connections: %s\n",
              settings.m_ConnectBindAddress.c_str());
    }
    Print("Read timeout: %u ms\n", settings.m_ReadTimeout);
    Print("Write timeout: %u ms\n", settings.m_WriteTimeout);
    if (settings.m_ConnectTimeout != 0) {
        Print("Connect timeout: %u ms\n", settings.m_ConnectTimeout);
    }
    if (settings.m_NegotiationTimeout != 0) {
        Print("Negotiation timeout: %u ms\n", settings.m_NegotiationTimeout);
    }
    if (settings.m_RelayBufferSize != CSocksServerSettings().m_RelayBufferSize) {
        Print("Relay buffer size: %d bytes\n", static_cast<int>(settings.m_RelayBufferSize));
    }
    if (settings.m_HalfClose) {
        Print("Half-close: on\n");
    }
    if (settings.m_IdleTimeout != CSocksServerSettings().m_IdleTimeout) {
        Print("Idle timeout: %u ms\n", settings.m_IdleTimeout);
    }
    Print("Thread pool size: %d\n", settings.m_ThreadPoolSize);
    if (settings.m_EnableThreadLifetime) {
        Print("Threads in the thread pool will be recycled every %u minute(s)\n",
              settings.m_ThreadLifetime);
    }
    Print("%s", settings.m_UseIOCPQueue ? "Using IOCP Thread pool queue\n"
                                        : "Using Directed Thread pool queue\n");
    if (settings.m_Socks4) {
        Print("Supporting Socks 4 clients\n");
    }
    if (settings.m_Socks5) {
        Print("Supporting Socks 5 clients\n");
    }
    if (settings.m_AnonymousAuthentication) {
        Print("Supporting anonymous authentication\n");
    }
    if (settings.m_UsernamePasswordAuthentication) {
        Print("Supporting Username / Password authentication\n");
        Print("Valid user is: %s\n", settings.m_Username.c_str());
        const std::string sMask(settings.m_Password.size(), '*');
        Print("Valid password is: %s\n", sMask.c_str());
    }
}

void CSocksApp::PrintHelp(const std::string& sDefaultProfileName) {
    Print("Usage: varnelsocks [INI-FILE]\n");
    Print("       varnelsocks -h | --help | -V | --version\n");
    Print(
        "Serves SOCKS 4 and SOCKS 5 clients with the settings in section [General] of INI-FILE.\n");
    Print("Without INI-FILE it reads %s, the file beside the program;\n",
          sDefaultProfileName.c_str());
    Print(
        "if that file is missing, every setting keeps its default, which listens on every "
        "interface.\n");
    Print("%s stops the server, which then exits with status 0.\n", STOP_REQUESTS);
    Print("  -h, --help     print this help and exit\n");
    Print("  -V, --version  print the version and exit\n");
}
