// A file opened for appending, or one of the process's standard streams,
// behind a HANDLE. Nothing here overlaps its writes, so, as a Windows file
// handle without I/O in flight, it counts as signalled.
#pragma once

#include "net/Platform.h"
#include "net/linux/CFileDescriptor.h"
#include "net/linux/CKernelObject.h"

class CFileObject : public CKernelObject {
  public:
    // Opens the file, creating it when missing; IsValid says whether that
    // worked, with the system's error as the last error when it did not.
    explicit CFileObject(const char* pszPath);
    // The standard descriptor, used as it stands each time (a test may
    // redirect it) and left open.
    explicit CFileObject(int nStandardDescriptor);

    bool IsValid() const { return m_nDescriptor >= 0; }
    // Writes the whole buffer at the end of the file; false on the first
    // failing write, with what was written so far in dwWritten.
    bool Append(const void* pBuffer, DWORD dwSize, DWORD& dwWritten);

    EState TryAcquire(const pollfd* pFd, bool bConsume) override;
    bool AddWaiter(SWaitNode* pNode, pollfd* pFd) override;

  private:
    CFileDescriptor m_File;  // the opened file; none for a standard stream
    int m_nDescriptor;
};
