// The application: reads the INI file, starts the selected server, reports
// the configuration and serves until a console control event stops it.
#pragma once

#include <string>
#include <vector>

#include "net/IService.h"
#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"

class CSocksApp : private IService {
  public:
    CSocksApp(int argc, const char* const argv[]);

    // Runs the whole program. Returns false on every path, so the caller ends
    // the process with the status of ExitInstance.
    bool InitInstance();
    // 0 after an orderly shutdown, 1 when start-up failed.
    int ExitInstance() const { return m_nExitCode; }

    // Asks both servers to stop; runs on a thread of its own for each event.
    static BOOL ConsoleCtrlHandler(DWORD dwCtrlType);

  private:
    // What the command line asks for: serving, only a text and exit status 0,
    // or a service switch (where the system has a service manager).
    enum class ERequest { Serve, Help, Version, InstallService, UninstallService, RunService };

    static ERequest RequestOf(const std::string& sSwitch);
    bool Run();
    bool RunServiceCommand();
    bool LoadAndServe();
    // As the service: the start-up and serving of the console program, with
    // running reported once it serves; a stop runs the console's shutdown.
    DWORD RunService(IServiceStatus& status) override;
    void StopService() override;
    bool SetDefaultProfileName();
    void ParseCommandLine();
    bool LoadSettings(CSocksServerSettings& settings, bool& bUseIOCPQueue) const;
    static bool Validate(const CSocksServerSettings& settings);
    static bool RunServers(const CSocksServerSettings& settings, bool bUseIOCPQueue);
    template <typename TServer>
    static bool Serve(TServer& server, const CSocksServerSettings& settings, bool bUseIOCPQueue);
    static bool BeginServing();
    static void PrintReport(const CSocksServerSettings& settings, bool bUseIOCPQueue);
    static void PrintHelp(const std::string& sDefaultProfileName);

    std::vector<std::string> m_Arguments;
    std::string m_sProfileName;
    bool m_bProfileNamed = false;
    ERequest m_Request = ERequest::Serve;
    int m_nExitCode = 1;
};
