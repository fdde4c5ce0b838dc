// The application: reads the INI file, starts the selected server, reports
// the configuration and serves until a console control event stops it (as
// the service, until the service manager does), reading the INI file again
// on a reload request; or checks the INI file, or runs a service switch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/io/CLineOutput.h"
#include "net/service/IService.h"
#include "socks/CSocksServerSettings.h"

class CSocksServer;

class CSocksApp : private IService {
  public:
    // From construction to destruction the control handler reaches this app.
    CSocksApp(int argc, const char* const argv[]);
    ~CSocksApp();
    CSocksApp(const CSocksApp&) = delete;
    CSocksApp& operator=(const CSocksApp&) = delete;

    // Runs the whole program. Returns false on every path, so the caller ends
    // the process with the status of ExitInstance.
    bool InitInstance();
    // 0 after an orderly shutdown, 1 when start-up failed.
    int ExitInstance() const { return m_nExitCode; }

    // Asks the server to stop, or to reload; runs on a thread of its own for
    // each event.
    static BOOL ConsoleCtrlHandler(DWORD dwCtrlType);

  private:
    // What the command line asks for: serving, only a text and exit status 0,
    // or a service switch (where the system has a service manager).
    enum class ERequest {
        Serve,
        Help,
        Version,
        Check,
        HashPassword,
        InstallService,
        UninstallService,
        RunService
    };

    static ERequest RequestOf(const std::string& sSwitch);
    bool Run();
    bool RunServiceCommand();
    // Reads a password from standard input and prints a line of a users file.
    bool HashPassword();
    bool ReadNewPassword(std::string& sPassword);
    bool LoadAndServe();
    // As the service: the start-up and serving of the console program, with
    // running reported once it serves; a stop runs the console's shutdown.
    DWORD RunService(IServiceStatus& status) override;
    void StopService() override;
    void ReloadService() override;
    // The control handler's body: the shutdown line, then the server's stop.
    void StopServer();
    // Makes the server the one that a stop request stops; null when none.
    void PublishServer(CSocksServer* pServer);
    // The settings the server serves with, which a reload starts from; null
    // while it does not serve yet or any more.
    void PublishRunning(std::shared_ptr<const CSocksServerSettings> pSettings);
    // With the app's lock held: reopens the log file, then reads and checks
    // the INI file, and on success serves new connections with it.
    void Reload();
    bool ApplyReload();
    // Names each key whose value changed; one that cannot change while
    // serving keeps its running value in loaded.
    void ReportChanges(const CSocksServerSettings& running, CSocksServerSettings& loaded);
    void ReopenLogFile();
    bool CheckSettings();
    bool SetDefaultProfileName();
    void ParseCommandLine();
    bool LoadSettings(CSocksServerSettings& settings);
    bool OpenLogFile(const CSocksServerSettings& settings);
    void ReportLogFileFailure(const std::string& sPath);
    bool Validate(const CSocksServerSettings& settings);
    bool RunServer(const std::shared_ptr<const CSocksServerSettings>& pSettings);
    bool Serve(CSocksServer& server, const std::shared_ptr<const CSocksServerSettings>& pSettings);
    void PrintReport(const CSocksServerSettings& settings);
    void PrintUsersFile(const CSocksServerSettings& settings);
    void PrintHelp(const std::string& sDefaultProfileName);

    // Every line the program prints goes out here, but the one that says the
    // log file cannot be opened.
    CLineOutput m_Output;
    std::vector<std::string> m_Arguments;
    std::string m_sProfileName;
    bool m_bProfileNamed = false;
    // The user name and the iteration count after --hash-password, if any.
    std::vector<std::string> m_HashArguments;
    ERequest m_Request = ERequest::Serve;
    // Set while the program runs as the service, which takes its stop from
    // the service manager and reports to it once it serves.
    IServiceStatus* m_pServiceStatus = nullptr;
    // The running server, while it may be stopped, and its settings while it
    // serves; guarded by the app's lock.
    CSocksServer* m_pServer = nullptr;
    std::shared_ptr<const CSocksServerSettings> m_pRunning;
    int m_nExitCode = 1;
};
