#include "net/linux/CFileObject.h"

#include <fcntl.h>
#include <unistd.h>

// O_APPEND puts each write at the end of the file in one step, also when
// other processes append to it; new files get the usual mode, less the umask.
CFileObject::CFileObject(const char* pszPath)
    : m_File(::open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)),
      m_nDescriptor(m_File.Get()) {}

CFileObject::CFileObject(int nStandardDescriptor) : m_nDescriptor(nStandardDescriptor) {}

bool CFileObject::Append(const void* pBuffer, DWORD dwSize, DWORD& dwWritten) {
    dwWritten = 0;
    const auto* pBytes = static_cast<const char*>(pBuffer);
    while (dwWritten < dwSize) {
        const ssize_t nWritten = ::write(m_nDescriptor, pBytes + dwWritten, dwSize - dwWritten);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            // A write of nothing leaves no error of its own: the disk is full.
            if (nWritten == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        dwWritten += static_cast<DWORD>(nWritten);
    }
    return true;
}

CKernelObject::EState CFileObject::TryAcquire(const pollfd*, bool) {
    return EState::Signalled;
}

bool CFileObject::AddWaiter(SWaitNode*, pollfd* pFd) {
    *pFd = {-1, 0, 0};
    return true;
}
