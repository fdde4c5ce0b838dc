// The application: reads the INI file, starts the selected server, reports
// the configuration and serves until a console control event stops it.
#pragma once

#include <string>
#include <vector>

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"

class CSocksServer;

class CSocksApp {
  public:
    CSocksApp(int argc, const char* const argv[]);

    // Runs the whole program. Returns false on every path, so the caller ends
    // the process with the status of ExitInstance.
    bool InitInstance();
    // 0 after an orderly shutdown, 1 when start-up failed.
    int ExitInstance() const { return m_nExitCode; }

    // Asks the server to stop; runs on a thread of its own for each event.
    static BOOL ConsoleCtrlHandler(DWORD dwCtrlType);

  private:
    // What the command line asks for: serving, or only a text and exit status 0.
    enum class ERequest { Serve, Help, Version };

    static ERequest RequestOf(const std::string& sSwitch);
    bool Run();
    bool SetDefaultProfileName();
    void ParseCommandLine();
    bool LoadSettings(CSocksServerSettings& settings) const;
    static bool Validate(const CSocksServerSettings& settings);
    static bool RunServer(const CSocksServerSettings& settings);
    static bool Serve(CSocksServer& server, const CSocksServerSettings& settings);
    static void PrintReport(const CSocksServerSettings& settings);
    static void PrintHelp(const std::string& sDefaultProfileName);

    std::vector<std::string> m_Arguments;
    std::string m_sProfileName;
    bool m_bProfileNamed = false;
    ERequest m_Request = ERequest::Serve;
    int m_nExitCode = 1;
};
