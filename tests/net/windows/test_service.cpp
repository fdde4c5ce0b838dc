// The service installer and host against the system's service manager (under
// Wine its services.exe): each test installs a service of a name of its own,
// the host's tests one that runs test_service_child beside this program.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/CServiceHost.h"
#include "net/CServiceInstaller.h"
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

// Gives each test a service name of its own and removes the service again at the end. Tests
// install through Install or InstallServingChild, start it with Start and follow its state by
// polling the service manager.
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
        // Created before the service is installed, so the child can open it by name. Being
        // manual-reset, it stays set even if LetChildServe is called before the child starts.
        m_hGo = CreateEventA(nullptr, TRUE, FALSE, sEvent.c_str());
        return m_hGo != nullptr && Install("\"" + ChildPath() + "\" serve " + sEvent);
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

// Follows one service through its life: start pending while the child waits for its event, running
// once the event is set, stop pending on the stop request and stopped when RunService has
// returned.
TEST_F(ServiceTest, HostReportsEachStateAndPassesTheStopOn) {
    ASSERT_TRUE(InstallServingChild()) << GetLastError();
    ASSERT_TRUE(Start()) << GetLastError();
    // The manager's own start pending comes before the host's first report.
    SERVICE_STATUS status = WaitForStatus([](const SERVICE_STATUS& status) {
        return status.dwCurrentState == SERVICE_START_PENDING && status.dwCheckPoint != 0;
    });
    // WaitForStatus also returns when its time is up, so the state is asserted before the details
    // are compared.
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    // A service that is still starting takes no stop request yet; stop and shutdown are accepted
    // once it runs.
    EXPECT_EQ(status.dwControlsAccepted, 0u);
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, CServiceHost::START_WAIT_HINT);

    LetChildServe();
    status = WaitForState(SERVICE_RUNNING);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    // ControlService fills status with the state that follows the request. The child's StopService
    // sets its stop event, on which RunService returns 0, and this ends as NO_ERROR below.
    ASSERT_TRUE(ControlService(Open(SERVICE_STOP).get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWaitHint, CServiceHost::STOP_WAIT_HINT);
    status = WaitForState(SERVICE_STOPPED);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

TEST_F(ServiceTest, AFailedStartStopsWithTheServicesOwnExitCode) {
    // The child returns 3 from RunService without having reported that it runs. The 3 must arrive
    // as the service's specific code, marked by ERROR_SERVICE_SPECIFIC_ERROR in the general one.
    ASSERT_TRUE(Install("\"" + ChildPath() + "\" fail 3")) << GetLastError();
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

// Does nothing and would end with exit code 0, which differs from the 7 that the test puts in
// beforehand.
class CIdleService final : public IService {
  public:
    DWORD RunService(IServiceStatus& /*status*/) override { return 0; }
    void StopService() override {}
};

TEST(ServiceHost, RunOutsideTheServiceManagerFails) {
    CIdleService service;
    CServiceHost host("varnel-test", service);
    DWORD dwExitCode = 7;
    // Wine's manager hands a service start under way in the prefix (its own
    // services' after wineboot, say) to whichever process calls the
    // dispatcher first; this one is then run as that service. A few tries,
    // a second apart, find the manager idle.
    bool bRun = true;
    // The loop ends with the first Run that fails, which is the result wanted. The pause comes
    // before each try but the first.
    for (int nTry = 0; nTry < 5 && bRun; ++nTry) {
        if (nTry > 0) {
            Sleep(1000);
        }
        // Set again for each try, since a Run that succeeded may have stored an exit code. The
        // last check then shows that the failed Run left the 7 alone.
        dwExitCode = 7;
        SetLastError(0);
        bRun = host.Run(dwExitCode);
    }
    EXPECT_FALSE(bRun);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(dwExitCode, 7u);
}

}  // namespace
