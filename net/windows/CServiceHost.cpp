// The service's side of the service manager: the system's dispatcher, control
// handler and status reports.
#include "net/service/CServiceHost.h"

#include <utility>

#include "net/sync/CSingleLock.h"

// The dispatcher calls ServiceMain without a context.
CServiceHost* CServiceHost::s_pHost = nullptr;

CServiceHost::CServiceHost(std::string sName, IService& service)
    : m_sName(std::move(sName)), m_Service(service) {
    m_Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

bool CServiceHost::Run(DWORD& dwExitCode) {
    s_pHost = this;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(m_sName.c_str()), ServiceMain},
                                    {nullptr, nullptr}};
    // Returns once the service has reported that it stopped.
    if (!StartServiceCtrlDispatcherA(table)) {
        return false;
    }
    dwExitCode = m_dwExitCode;
    return true;
}

void WINAPI CServiceHost::ServiceMain(DWORD /*dwArgc*/, char** /*lpszArgv*/) {
    s_pHost->Serve();
}

void CServiceHost::Serve() {
    m_hStatus = RegisterServiceCtrlHandlerExA(m_sName.c_str(), ControlHandler, this);
    // Without a status handle nothing can be reported, not even the end.
    if (m_hStatus == nullptr) {
        return;
    }
    ReportStartPending(START_WAIT_HINT);
    m_dwExitCode = m_Service.RunService(*this);
    ReportStopped(m_dwExitCode);
}

DWORD WINAPI CServiceHost::ControlHandler(DWORD dwControl, DWORD /*dwEventType*/,
                                          void* /*lpEventData*/, void* lpContext) {
    return static_cast<CServiceHost*>(lpContext)->OnControl(dwControl);
}

DWORD CServiceHost::OnControl(DWORD dwControl) {
    if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
        if (BeginStop()) {
            m_Service.StopService();
        }
        return NO_ERROR;
    }
    if (dwControl == SERVICE_CONTROL_PARAMCHANGE) {
        if (IsRunning()) {
            m_Service.ReloadService();
        }
        return NO_ERROR;
    }
    return dwControl == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

bool CServiceHost::IsRunning() {
    CSingleLock lock(&m_StatusLock, TRUE);
    return m_Status.dwCurrentState == SERVICE_RUNNING;
}

// Only a running service is asked to stop, and only once.
bool CServiceHost::BeginStop() {
    CSingleLock lock(&m_StatusLock, TRUE);
    if (m_Status.dwCurrentState != SERVICE_RUNNING) {
        return false;
    }
    Report(SERVICE_STOP_PENDING, STOP_WAIT_HINT);
    return true;
}

void CServiceHost::ReportStartPending(DWORD dwWaitHint) {
    CSingleLock lock(&m_StatusLock, TRUE);
    Report(SERVICE_START_PENDING, dwWaitHint);
}

void CServiceHost::ReportRunning() {
    CSingleLock lock(&m_StatusLock, TRUE);
    Report(SERVICE_RUNNING, 0);
}

void CServiceHost::ReportStopPending(DWORD dwWaitHint) {
    CSingleLock lock(&m_StatusLock, TRUE);
    Report(SERVICE_STOP_PENDING, dwWaitHint);
}

// With the status lock held. A pending state counts its reports, so that the
// manager sees progress; only a running service takes controls.
void CServiceHost::Report(DWORD dwState, DWORD dwWaitHint) {
    if (m_Status.dwCurrentState == SERVICE_STOPPED) {
        return;
    }
    const bool bPending = dwState == SERVICE_START_PENDING || dwState == SERVICE_STOP_PENDING;
    m_Status.dwCheckPoint =
        !bPending ? 0 : (m_Status.dwCurrentState == dwState ? m_Status.dwCheckPoint + 1 : 1);
    m_Status.dwCurrentState = dwState;
    m_Status.dwControlsAccepted =
        dwState == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
            : 0;
    m_Status.dwWaitHint = dwWaitHint;
    SetServiceStatus(m_hStatus, &m_Status);
}

void CServiceHost::ReportStopped(DWORD dwExitCode) {
    SERVICE_STATUS_HANDLE hStatus = nullptr;
    SERVICE_STATUS status;
    {
        CSingleLock lock(&m_StatusLock, TRUE);
        m_Status.dwCurrentState = SERVICE_STOPPED;
        m_Status.dwControlsAccepted = 0;
        m_Status.dwCheckPoint = 0;
        m_Status.dwWaitHint = 0;
        m_Status.dwWin32ExitCode = dwExitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        m_Status.dwServiceSpecificExitCode = dwExitCode;
        hStatus = m_hStatus;
        status = m_Status;
    }
    // The last touch of the host: once the manager has this report, Run may
    // return and its owner destroy it.
    SetServiceStatus(hStatus, &status);
}
