// Reading the file: the system's own calls and codes.
#include "net/io/CTextFile.h"

namespace {

// Closing keeps the last error of the call that failed before it.
class CFileHandle {
  public:
    explicit CFileHandle(HANDLE hFile) : m_hFile(hFile) {}
    ~CFileHandle() {
        if (IsValid()) {
            const DWORD dwError = GetLastError();
            CloseHandle(m_hFile);
            SetLastError(dwError);
        }
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    HANDLE Get() const { return m_hFile; }
    bool IsValid() const { return m_hFile != INVALID_HANDLE_VALUE; }

  private:
    HANDLE m_hFile;
};

}  // namespace

bool CTextFile::Read(const std::string& sPath, std::string& sText) {
    sText.clear();
    const CFileHandle file(CreateFileA(sPath.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        DWORD dwRead = 0;
        if (!ReadFile(file.Get(), buffer, sizeof(buffer), &dwRead, nullptr)) {
            sText.clear();
            return false;
        }
        if (dwRead == 0) {
            return true;
        }
        sText.append(buffer, dwRead);
    }
}

bool CTextFile::IsMissingFile(DWORD dwError) {
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}
