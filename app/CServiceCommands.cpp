#include "app/CServiceCommands.h"

#include "net/io/CSystemError.h"
#include "net/service/CServiceHost.h"
#include "net/service/CServiceInstaller.h"

namespace {

// Each path in quotes, so that blanks in it keep it one argument.
std::string Quoted(const std::string& sPath) {
    return "\"" + sPath + "\"";
}

bool ModulePathOf(std::string& sPath) {
    char szModule[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    // A path that filled the whole buffer was cut short.
    if (dwLength == 0 || dwLength >= MAX_PATH) {
        // Install prints the last error, so a path that was cut short gets a definite code here.
        SetLastError(dwLength == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    sPath.assign(szModule, dwLength);
    return true;
}

// A relative path is taken from the working directory of the installing call.
bool FullPathOf(const std::string& sPath, std::string& sFullPath) {
    // The first call returns the size with the terminating null, the second the length without it:
    // for C:\a.ini 9, then 8. A second result of dwSize or more means that the path did not fit.
    const DWORD dwSize = GetFullPathNameA(sPath.c_str(), 0, nullptr, nullptr);
    if (dwSize == 0) {
        return false;
    }
    std::string sBuffer(dwSize, '\0');
    const DWORD dwLength = GetFullPathNameA(sPath.c_str(), dwSize, sBuffer.data(), nullptr);
    if (dwLength == 0 || dwLength >= dwSize) {
        return false;
    }
    sFullPath.assign(sBuffer, 0, dwLength);
    return true;
}

}  // namespace

bool CServiceCommands::Install(const std::string& sProfileName, std::string& sLine) {
    std::string sCommandLine;
    // The command line is built first, so a path that cannot be resolved ends the call before
    // anything is registered.
    if (!CommandLineOf(sProfileName, sCommandLine) ||
        !CServiceInstaller::Install(NAME, DISPLAY_NAME, DESCRIPTION, sCommandLine)) {
        sLine = FailureLine("install", GetLastError());
        return false;
    }
    sLine = std::string("Installed the service ") + NAME + " (" + DISPLAY_NAME +
            "), started at boot as " + sCommandLine;
    return true;
}

bool CServiceCommands::Uninstall(std::string& sLine) {
    bool bStopped = false;
    if (!CServiceInstaller::Uninstall(NAME, bStopped)) {
        sLine = FailureLine("remove", GetLastError());
        return false;
    }
    sLine = std::string(bStopped ? "Stopped and removed" : "Removed") + " the service " + NAME;
    return true;
}

bool CServiceCommands::Run(IService& service, std::string& sLine) {
    CServiceHost host(NAME, service);
    DWORD dwExitCode = 0;
    if (!host.Run(dwExitCode)) {
        sLine = FailureLine("run as", GetLastError());
        return false;
    }
    // The host ran, but the service itself may have failed: a nonzero exit code gives false and
    // leaves sLine as it was.
    return dwExitCode == 0;
}

bool CServiceCommands::CommandLineOf(const std::string& sProfileName, std::string& sCommandLine) {
    std::string sModule;
    std::string sProfile;
    if (!ModulePathOf(sModule) || !FullPathOf(sProfileName, sProfile)) {
        return false;
    }
    // For example "C:\p\v.exe" --service "C:\p\v.ini", one switch between two quoted paths.
    sCommandLine = Quoted(sModule) + " " + RUN_SWITCH + " " + Quoted(sProfile);
    return true;
}

// The system's error number and text, and what to do where that is clear.
std::string CServiceCommands::FailureLine(const char* pszAction, DWORD dwError) {
    std::string sLine = std::string("Failed to ") + pszAction + " the service " + NAME +
                        ", Error:" + std::to_string(dwError) + " (" +
                        CSystemError::Describe(dwError) + ")";
    if (dwError == ERROR_ACCESS_DENIED) {
        sLine += ", run it from an elevated prompt";
    } else if (dwError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        sLine += ", it must be started by the service manager";
    }
    return sLine;
}
