// Runs this process as the service that the service manager started: hands
// the process's main thread to the manager, runs the service on the thread
// the manager gives it, passes on its stop and the system's shutdown, and
// reports its states; passes on the parameter-change control as a reload. One per process. Built
// only where SERVICE_SWITCHES is true.
#pragma once

#include <string>

#include "net/Platform.h"
#include "net/service/IService.h"
#include "net/service/IServiceStatus.h"
#include "net/sync/CCriticalSection.h"

class CServiceHost final : public IServiceStatus {
  public:
    // The first report of start pending promises the next within this time,
    // and the one of stop pending after a stop request the end within this.
    static constexpr DWORD START_WAIT_HINT = 10000;
    static constexpr DWORD STOP_WAIT_HINT = 30000;

    CServiceHost(std::string sName, IService& service);
    CServiceHost(const CServiceHost&) = delete;
    CServiceHost& operator=(const CServiceHost&) = delete;

    // Returns once the service has stopped, true with its exit code in
    // dwExitCode. False, with the last error, when the process cannot connect
    // to the service manager: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when it
    // was not started by it (from a console, say).
    bool Run(DWORD& dwExitCode);

    void ReportStartPending(DWORD dwWaitHint) override;
    void ReportRunning() override;
    void ReportStopPending(DWORD dwWaitHint) override;

  private:
    static void WINAPI ServiceMain(DWORD dwArgc, char** lpszArgv);
    static DWORD WINAPI ControlHandler(DWORD dwControl, DWORD dwEventType, void* lpEventData,
                                       void* lpContext);
    void Serve();
    DWORD OnControl(DWORD dwControl);
    bool IsRunning();
    bool BeginStop();
    void Report(DWORD dwState, DWORD dwWaitHint);
    void ReportStopped(DWORD dwExitCode);

    static CServiceHost* s_pHost;

    const std::string m_sName;
    IService& m_Service;
    DWORD m_dwExitCode = 0;
    // Reports come from the service's thread and the control thread.
    CCriticalSection m_StatusLock;
    SERVICE_STATUS_HANDLE m_hStatus = nullptr;
    SERVICE_STATUS m_Status = {};
};
