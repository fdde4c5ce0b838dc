// Installing and removing a service: the system's service manager calls.
#include "net/service/CServiceInstaller.h"

namespace {

// Closing keeps the last error of the call that failed before it.
class CServiceHandle {
  public:
    explicit CServiceHandle(SC_HANDLE hService) : m_hService(hService) {}
    ~CServiceHandle() {
        if (IsValid()) {
            const DWORD dwError = GetLastError();
            CloseServiceHandle(m_hService);
            SetLastError(dwError);
        }
    }
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;

    SC_HANDLE Get() const { return m_hService; }
    bool IsValid() const { return m_hService != nullptr; }

  private:
    SC_HANDLE m_hService;
};

bool SetDescription(SC_HANDLE hService, const std::string& sDescription) {
    SERVICE_DESCRIPTIONA description = {const_cast<char*>(sDescription.c_str())};
    return ChangeServiceConfig2A(hService, SERVICE_CONFIG_DESCRIPTION, &description) != FALSE;
}

// A restart after every failure: the one action repeats for all that follow.
bool SetRestartOnFailure(SC_HANDLE hService) {
    SC_ACTION restart = {SC_ACTION_RESTART, CServiceInstaller::RESTART_DELAY};
    constexpr DWORD dwOneDay = 24 * 60 * 60;
    SERVICE_FAILURE_ACTIONSA actions = {dwOneDay, nullptr, nullptr, 1, &restart};
    if (!ChangeServiceConfig2A(hService, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
        return false;
    }
    // A stop with an exit code other than 0 (a failed start-up) counts as a
    // failure too, not only a crash. A system without the setting (Wine has
    // none) still restarts after a crash, so its refusal is no failure here.
    SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
    ChangeServiceConfig2A(hService, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    return true;
}

void CALLBACK OnStatusNotified(void* pParameter) {
    auto* pNotify = static_cast<SERVICE_NOTIFYW*>(pParameter);
    *static_cast<bool*>(pNotify->pContext) = pNotify->dwNotificationStatus == ERROR_SUCCESS;
}

// Waits in alertable sleeps until the manager's notification has run.
void WaitForNotification(const bool& bNotified, DWORD dwTimeout) {
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeout;
    for (ULONGLONG ullNow = GetTickCount64(); !bNotified && ullNow < ullDeadline;
         ullNow = GetTickCount64()) {
        SleepEx(static_cast<DWORD>(ullDeadline - ullNow), TRUE);
    }
}

// The manager tells of the stop by a call queued to this thread. (Wine has
// only the wide form of the notification.)
bool WaitForStopped(SC_HANDLE hManager, const std::string& sName) {
    bool bStopped = false;
    SERVICE_NOTIFYW notify = {};
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = OnStatusNotified;
    notify.pContext = &bStopped;
    {
        const CServiceHandle service(OpenServiceA(hManager, sName.c_str(), SERVICE_QUERY_STATUS));
        if (!service.IsValid()) {
            return false;
        }
        const DWORD dwError =
            NotifyServiceStatusChangeW(service.Get(), SERVICE_NOTIFY_STOPPED, &notify);
        if (dwError != ERROR_SUCCESS) {
            SetLastError(dwError);
            return false;
        }
        WaitForNotification(bStopped, CServiceInstaller::STOP_TIMEOUT);
    }
    // Closing the handle ends the notification; one queued already runs now,
    // while notify still exists.
    SleepEx(0, TRUE);
    if (!bStopped) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    return bStopped;
}

// Asks a running service to stop; bStopping says whether it runs or stops.
bool RequestStop(SC_HANDLE hService, bool& bStopping) {
    SERVICE_STATUS status = {};
    if (ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
        bStopping = true;
        return true;
    }
    const DWORD dwError = GetLastError();
    bStopping = dwError == ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
                status.dwCurrentState == SERVICE_STOP_PENDING;
    return bStopping || dwError == ERROR_SERVICE_NOT_ACTIVE;
}

}  // namespace

bool CServiceInstaller::Install(const std::string& sName, const std::string& sDisplayName,
                                const std::string& sDescription, const std::string& sCommandLine) {
    const CServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager.IsValid()) {
        return false;
    }
    // The restart action needs the right to start the service.
    const CServiceHandle service(CreateServiceA(manager.Get(), sName.c_str(), sDisplayName.c_str(),
                                                SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE,
                                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                                SERVICE_ERROR_NORMAL, sCommandLine.c_str(), nullptr,
                                                nullptr, nullptr, nullptr, nullptr));
    if (!service.IsValid()) {
        return false;
    }
    if (SetDescription(service.Get(), sDescription) && SetRestartOnFailure(service.Get())) {
        return true;
    }
    // No service half set up stays behind.
    const DWORD dwError = GetLastError();
    DeleteService(service.Get());
    SetLastError(dwError);
    return false;
}

bool CServiceInstaller::Uninstall(const std::string& sName, bool& bStopped) {
    bStopped = false;
    const CServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.IsValid()) {
        return false;
    }
    const CServiceHandle service(
        OpenServiceA(manager.Get(), sName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service.IsValid() || !RequestStop(service.Get(), bStopped)) {
        return false;
    }
    if (bStopped && !WaitForStopped(manager.Get(), sName)) {
        return false;
    }
    return DeleteService(service.Get()) != FALSE;
}
