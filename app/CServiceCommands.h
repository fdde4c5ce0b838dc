// The service switches: installing the program as the service, removing it,
// and running as it when the service manager starts it. Each command answers
// whether it succeeded and leaves the line it has to print in sLine (none
// after a run as the service). Built only where SERVICE_SWITCHES is true, so
// callers name the commands only under if constexpr (SERVICE_SWITCHES).
#pragma once

#include <string>

#include "net/service/IService.h"

class CServiceCommands {
  public:
    static constexpr char NAME[] = "varnelsocks";
    static constexpr char DISPLAY_NAME[] = "varnelsocks SOCKS proxy";
    static constexpr char DESCRIPTION[] =
        "Serves SOCKS 4 and SOCKS 5 clients with the settings of its INI file.";
    // What the service manager starts the program with.
    static constexpr char RUN_SWITCH[] = "--service";
    // The help's lines for the switches, in the column of the others.
    static constexpr const char* HELP[] = {
        "  --install-service [INI-FILE]",
        "                 register the service varnelsocks, started at boot with INI-FILE",
        "                 (without it, the file beside the program); net start varnelsocks",
        "                 and net stop varnelsocks start and stop it",
        "  --uninstall-service",
        "                 stop the service varnelsocks if it runs, and remove it",
        "  --service      serve as the service (for the service manager only)",
    };

    // The service runs this executable with RUN_SWITCH and the absolute path
    // of sProfileName.
    static bool Install(const std::string& sProfileName, std::string& sLine);
    static bool Uninstall(std::string& sLine);
    // Runs service until it has stopped: true when it stopped in order.
    // Started from a console, it says that the service manager must start it.
    static bool Run(IService& service, std::string& sLine);

  private:
    static bool CommandLineOf(const std::string& sProfileName, std::string& sCommandLine);
    static std::string FailureLine(const char* pszAction, DWORD dwError);
};
