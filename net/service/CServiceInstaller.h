// Registers and removes a service with the system's service manager. Built
// only where SERVICE_SWITCHES is true. Each call returns false on failure and
// leaves the system's error as the last error.
#pragma once

#include <string>

#include "net/Platform.h"

class CServiceInstaller {
  public:
    // How long Uninstall waits for a running service to stop.
    static constexpr DWORD STOP_TIMEOUT = 30000;
    // After a failure, the service manager starts the service again this late.
    static constexpr DWORD RESTART_DELAY = 5000;

    // A service of a process of its own, started at boot and restarted
    // RESTART_DELAY ms after a failure, that runs sCommandLine. Fails with
    // ERROR_SERVICE_EXISTS when sName is taken, ERROR_DUPLICATE_SERVICE_NAME
    // when sDisplayName is, and ERROR_ACCESS_DENIED without the right.
    static bool Install(const std::string& sName, const std::string& sDisplayName,
                        const std::string& sDescription, const std::string& sCommandLine);
    // Stops the service if it runs or is stopping, waiting for it up to
    // STOP_TIMEOUT (then ERROR_SERVICE_REQUEST_TIMEOUT, and the service stays),
    // then removes it; bStopped says whether it had to be stopped. Fails with
    // ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
    static bool Uninstall(const std::string& sName, bool& bStopped);
};
