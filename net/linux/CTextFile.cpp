// Reading the file: the system's own calls and codes.
#include "net/io/CTextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "net/linux/CFileDescriptor.h"

bool CTextFile::Read(const std::string& sPath, std::string& sText) {
    sText.clear();
    CFileDescriptor file(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsValid()) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t nRead = ::read(file.Get(), buffer, sizeof(buffer));
        if (nRead < 0) {
            const DWORD dwError = GetLastError();
            file.Reset();
            sText.clear();
            SetLastError(dwError);
            return false;
        }
        if (nRead == 0) {
            return true;
        }
        sText.append(buffer, static_cast<size_t>(nRead));
    }
}

bool CTextFile::IsMissingFile(DWORD dwError) {
    return dwError == ENOENT || dwError == ENOTDIR;
}
