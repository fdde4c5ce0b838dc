// An eventfd that mirrors a boolean "may be signalled" state, so that waits
// can poll it. Callers keep the state themselves, under their own lock, and
// tell this object about every change.
#pragma once

#include "net/CFileDescriptor.h"

class CSignalFd {
  public:
    CSignalFd();
    bool IsValid() const { return m_Fd.IsValid(); }
    int Get() const { return m_Fd.Get(); }
    void Raise();
    void Clear();

  private:
    CFileDescriptor m_Fd;
};
