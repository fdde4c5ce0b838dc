// The service that the host's tests install: test_service_child serve EVENT
// stays in start pending until the named event EVENT is set, then serves
// until it is asked to stop, setting the event EVENT-reload at each reload; test_service_child fail
// CODE ends its start-up at once with exit code CODE. test_service_child outside runs the host from
// a console, outside the manager, and exits with the error it fails with, or
// with 1 when it ran or touched the exit code.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/service/CServiceHost.h"

namespace {

class CChildService final : public IService {
  public:
    CChildService(const char* pszMode, const char* pszArgument)
        : m_bServe(std::strcmp(pszMode, "serve") == 0), m_pszArgument(pszArgument) {}
    ~CChildService() {
        if (m_hStop != nullptr) {
            CloseHandle(m_hStop);
        }
    }

    DWORD RunService(IServiceStatus& status) override {
        if (!m_bServe) {
            return static_cast<DWORD>(std::atoi(m_pszArgument));
        }
        const HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, m_pszArgument);
        if (hGo == nullptr || WaitForSingleObject(hGo, 60000) != WAIT_OBJECT_0) {
            return 2;
        }
        CloseHandle(hGo);
        status.ReportRunning();
        WaitForSingleObject(m_hStop, INFINITE);
        return 0;
    }
    void StopService() override { SetEvent(m_hStop); }
    void ReloadService() override {
        const std::string sReloaded = std::string(m_pszArgument) + "-reload";
        const HANDLE hReloaded = OpenEventA(EVENT_MODIFY_STATE, FALSE, sReloaded.c_str());
        if (hReloaded != nullptr) {
            SetEvent(hReloaded);
            CloseHandle(hReloaded);
        }
    }

  private:
    const bool m_bServe;
    const char* m_pszArgument;
    HANDLE m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

int RunOutside() {
    CChildService service("fail", "0");
    CServiceHost host("varnel-test", service);
    DWORD dwExitCode = 7;
    SetLastError(0);
    if (host.Run(dwExitCode) || dwExitCode != 7) {
        return 1;
    }
    return static_cast<int>(GetLastError());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "outside") == 0) {
        return RunOutside();
    }
    if (argc != 3) {
        return 2;
    }
    CChildService service(argv[1], argv[2]);
    CServiceHost host("varnel-test", service);
    DWORD dwExitCode = 0;
    return host.Run(dwExitCode) ? static_cast<int>(dwExitCode) : 1;
}
