// Sends a service a control, as sc control does on Windows (Wine's sc has no
// control command): test_service_control NAME paramchange. Exits 0 once the
// service took it, else with the error.
#include <windows.h>

#include <cstring>

int main(int argc, char* argv[]) {
    if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const SC_HANDLE hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE hService =
        hManager != nullptr ? OpenServiceA(hManager, argv[1], SERVICE_PAUSE_CONTINUE) : nullptr;
    SERVICE_STATUS status = {};
    const bool bDone = hService != nullptr &&
                       ControlService(hService, SERVICE_CONTROL_PARAMCHANGE, &status) != FALSE;
    const DWORD dwError = bDone ? 0 : GetLastError();
    if (hService != nullptr) {
        CloseServiceHandle(hService);
    }
    if (hManager != nullptr) {
        CloseServiceHandle(hManager);
    }
    return static_cast<int>(dwError);
}
