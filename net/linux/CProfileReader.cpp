// Reading the file: the system's own calls and codes.
#include "net/CProfileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include "net/linux/CFileDescriptor.h"

// The old values go before the open, so a failed load leaves none from the previous file. Parse
// sees the text only once it has been read to the end.
bool CProfileReader::Load(const std::string& sPath) {
    m_sPath = sPath;
    m_Values.clear();
    CFileDescriptor file(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsValid()) {
        return false;
    }
    std::string sText;
    char buffer[4096];
    for (;;) {
        const ssize_t nRead = ::read(file.Get(), buffer, sizeof(buffer));
        if (nRead < 0) {
            // Closing the descriptor may change errno, so the read's error is put back after it.
            const DWORD dwError = GetLastError();
            file.Reset();
            SetLastError(dwError);
            return false;
        }
        if (nRead == 0) {
            break;
        }
        sText.append(buffer, static_cast<size_t>(nRead));
    }
    Parse(sText);
    return true;
}

bool CProfileReader::IsMissingFile(DWORD dwError) {
    return dwError == ENOENT || dwError == ENOTDIR;
}
