// The service installer and host against the system's service manager (under
// Wine its services.exe): each test installs a service of a name of its own,
// the host's tests one that runs test_service_child beside this program.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/service/CServiceHost.h"
#include "net/service/CServiceInstaller.h"
#include "tests/CStopwatch.h"

namespace {

constexpr char DESCRIPTION[] = "A service of the platform tests.";
// In milliseconds, as compared with the stopwatch in WaitForStatus.
constexpr long long STATE_TIMEOUT = 30000;

// Lets unique_ptr close handles of the service manager, which need CloseServiceHandle instead of
// CloseHandle. unique_ptr does not call it for null, so a failed open needs no special care.
struct CServiceHandleCloser {
    void operator()(SC_HANDLE hService) const { CloseServiceHandle(hService); }
};
using CServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CServiceHandleCloser>;

// The child is expected in the folder of the running test. The + 1 keeps the separator; with no
// separator found, npos + 1 wraps to 0 and the bare file name is left.
std::string ChildPath() {
    char szModule[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    std::string sPath(szModule, dwLength);
    return sPath.substr(0, sPath.find_last_of("\\/") + 1) + "test_service_child.exe";
}

// The child's command line, appended piece by piece: GCC 12 at -O3 warns
// falsely (-Wrestrict) on a literal added to a temporary string.
std::string ChildCommand(const std::string& sArguments) {
    std::string sCommand(1, '"');
    sCommand += ChildPath();
    sCommand += "\" ";
    sCommand += sArguments;
    return sCommand;
}

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest() {
        // The process id keeps programs that run side by side apart, and the counter keeps the
        // tests within one program apart.
        static int s_nCount = 0;
        m_sName = "varnel-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(++s_nCount);
    }
    // Runs after a failed test as well, so that no service stays registered. The result is
    // ignored, since a test may have uninstalled the service already or not have installed one.
    ~ServiceTest() override {
        bool bStopped = false;
        CServiceInstaller::Uninstall(m_sName, bStopped);
        if (m_hGo != nullptr) {
            CloseHandle(m_hGo);
        }
    }

    bool Install(const std::string& sCommandLine) {
        return CServiceInstaller::Install(m_sName, m_sName + " display", DESCRIPTION, sCommandLine);
    }
    // A child that serves once the event of the returned name is set.
    bool InstallServingChild() {
        const std::string sEvent = m_sName + "-go";
        m_hGo = CreateEventA(nullptr, TRUE, FALSE, sEvent.c_str());
        return m_hGo != nullptr && Install(ChildCommand("serve " + sEvent));
    }
    void LetChildServe() { SetEvent(m_hGo); }

    // Null if the service does not exist or the access is refused. The manager's handle is closed
    // on return; the service's handle stays valid without it.
    CServiceHandle Open(DWORD dwAccess) const {
        const CServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        return CServiceHandle(OpenServiceA(manager.get(), m_sName.c_str(), dwAccess));
    }
    bool Start() const { return StartServiceA(Open(SERVICE_START).get(), 0, nullptr) != FALSE; }
    // The first status that bWanted accepts, or the last one seen when none
    // came in time.
    template <typename TCondition>
    SERVICE_STATUS WaitForStatus(TCondition bWanted) const {
        const CServiceHandle service = Open(SERVICE_QUERY_STATUS);
        SERVICE_STATUS status = {};
        const CStopwatch stopwatch;
        // Ends when the query fails, the status is accepted or the time is up. The caller cannot
        // tell these apart from the return alone and has to check the status again.
        while (QueryServiceStatus(service.get(), &status) && !bWanted(status) &&
               stopwatch.ElapsedMs() < STATE_TIMEOUT) {
            Sleep(50);
        }
        return status;
    }
    SERVICE_STATUS WaitForState(DWORD dwState) const {
        return WaitForStatus(
            [dwState](const SERVICE_STATUS& status) { return status.dwCurrentState == dwState; });
    }

    std::string m_sName;
    HANDLE m_hGo = nullptr;
};

TEST_F(ServiceTest, InstallRegistersAnAutomaticServiceOfItsOwnProcess) {
    // The quotes and the spaces have to come back unchanged, since the system splits the program
    // from its arguments by them.
    const std::string sCommandLine = "\"C:\\some folder\\proxy.exe\" --service \"C:\\x.ini\"";
    ASSERT_TRUE(Install(sCommandLine)) << GetLastError();
    const CServiceHandle service = Open(SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service);
    // The system writes the structure and, behind it, the strings that its pointers lead to; hence
    // the alignment and the spare room. The later queries reuse the buffer, so pConfig must not be
    // read after them.
    alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[8192];
    DWORD dwNeeded = 0;
    auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    ASSERT_TRUE(QueryServiceConfigA(service.get(), pConfig, sizeof(buffer), &dwNeeded));
    EXPECT_EQ(pConfig->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(pConfig->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::string(pConfig->lpBinaryPathName), sCommandLine);
    EXPECT_EQ(std::string(pConfig->lpDisplayName), m_sName + " display");
    ASSERT_TRUE(QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer,
                                     sizeof(buffer), &dwNeeded));
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer)->lpDescription, DESCRIPTION);
    // Wine keeps no failure actions to show; Windows shows the restart.
    if (QueryServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof(buffer),
                             &dwNeeded)) {
        const auto* pActions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
        // One action, a restart after the installer's own delay. The count is asserted first
        // because lpsaActions may not be read without it.
        ASSERT_EQ(pActions->cActions, 1u);
        EXPECT_EQ(pActions->lpsaActions[0].Type, SC_ACTION_RESTART);
        EXPECT_EQ(pActions->lpsaActions[0].Delay, CServiceInstaller::RESTART_DELAY);
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    }
}

TEST_F(ServiceTest, InstallRefusesATakenNameOrDisplayName) {
    ASSERT_TRUE(Install("first.exe")) << GetLastError();
    // Cleared so that the code checked next comes from the refused install and not from an earlier
    // call.
    SetLastError(0);
    EXPECT_FALSE(Install("second.exe"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    SetLastError(0);
    // The name is new here and only the display name is taken, which the system reports with a
    // different code.
    EXPECT_FALSE(CServiceInstaller::Install(m_sName + "-other", m_sName + " display", DESCRIPTION,
                                            "third.exe"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));
}

TEST_F(ServiceTest, UninstallRemovesAStoppedServiceAndThenFindsNone) {
    ASSERT_TRUE(Install("first.exe")) << GetLastError();
    // Starts as true, so the false expected below must have been written by Uninstall: the service
    // was not running and nothing had to be stopped.
    bool bStopped = true;
    ASSERT_TRUE(CServiceInstaller::Uninstall(m_sName, bStopped)) << GetLastError();
    EXPECT_FALSE(bStopped);
    EXPECT_FALSE(Open(SERVICE_QUERY_STATUS));
    SetLastError(0);
    EXPECT_FALSE(CServiceInstaller::Uninstall(m_sName, bStopped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceTest, HostReportsEachStateAndPassesTheReloadAndTheStopOn) {
    ASSERT_TRUE(InstallServingChild()) << GetLastError();
    ASSERT_TRUE(Start()) << GetLastError();
    // The manager's own start pending comes before the host's first report.
    SERVICE_STATUS status = WaitForStatus([](const SERVICE_STATUS& status) {
        return status.dwCurrentState == SERVICE_START_PENDING && status.dwCheckPoint != 0;
    });
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(status.dwControlsAccepted, 0u);
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, CServiceHost::START_WAIT_HINT);

    LetChildServe();
    status = WaitForState(SERVICE_RUNNING);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                 SERVICE_ACCEPT_PARAMCHANGE));

    // The parameter-change control reaches the service as a reload.
    const std::string sReloaded = m_sName + "-go-reload";
    const HANDLE hReloaded = CreateEventA(nullptr, TRUE, FALSE, sReloaded.c_str());
    ASSERT_NE(hReloaded, nullptr);
    EXPECT_TRUE(
        ControlService(Open(SERVICE_PAUSE_CONTINUE).get(), SERVICE_CONTROL_PARAMCHANGE, &status))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(hReloaded, 10000), WAIT_OBJECT_0);
    CloseHandle(hReloaded);

    ASSERT_TRUE(ControlService(Open(SERVICE_STOP).get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWaitHint, CServiceHost::STOP_WAIT_HINT);
    status = WaitForState(SERVICE_STOPPED);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

TEST_F(ServiceTest, AFailedStartStopsWithTheServicesOwnExitCode) {
    ASSERT_TRUE(Install(ChildCommand("fail 3"))) << GetLastError();
    ASSERT_TRUE(Start()) << GetLastError();
    // Once started, the service is stopped again only by its own report.
    const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
}

TEST_F(ServiceTest, UninstallStopsARunningServiceFirst) {
    ASSERT_TRUE(InstallServingChild()) << GetLastError();
    // Set before the start, so the child finds its event signalled and goes on to running without
    // a further step.
    LetChildServe();
    ASSERT_TRUE(Start()) << GetLastError();
    ASSERT_EQ(WaitForState(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Starts as false, so the true expected below shows that Uninstall reported the stop itself.
    bool bStopped = false;
    ASSERT_TRUE(CServiceInstaller::Uninstall(m_sName, bStopped)) << GetLastError();
    EXPECT_TRUE(bStopped);
    EXPECT_FALSE(Open(SERVICE_QUERY_STATUS));
}

// Wine's manager hands a service start under way (one of its own services',
// started on demand) to whichever process opens the start's control pipe
// first, and that process then runs as the service. So the test waits until no
// start is under way, and retries one that it took in a new child, since a
// process may call the dispatcher only once.
void WaitUntilNoServiceStartIsUnderWay() {
    HKEY hKey = nullptr;
    DWORD dwCurrent = 0;
    DWORD dwSize = sizeof(dwCurrent);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ServiceCurrent", 0,
                      KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
        return;
    }
    const LONG lResult = RegQueryValueExA(hKey, nullptr, nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(&dwCurrent), &dwSize);
    RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS) {
        return;
    }
    // The pipe of the latest start takes a client only until its service has.
    const std::string sPipe = "\\\\.\\pipe\\net\\NtControlPipe" + std::to_string(dwCurrent);
    for (int nWait = 0; nWait < 100 && WaitNamedPipeA(sPipe.c_str(), 1); ++nWait) {
        Sleep(100);
    }
}

DWORD RunChildOutsideTheManager() {
    std::string sCommandLine = ChildCommand("outside");
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, sCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return GetLastError();
    }
    DWORD dwExitCode = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(STATE_TIMEOUT)) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &dwExitCode);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return dwExitCode;
}

TEST(ServiceHost, RunOutsideTheServiceManagerFails) {
    DWORD dwResult = 1;
    for (int nTry = 0; nTry < 5 && dwResult <= 1; ++nTry) {
        WaitUntilNoServiceStartIsUnderWay();
        dwResult = RunChildOutsideTheManager();
    }
    EXPECT_EQ(dwResult, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

}  // namespace
