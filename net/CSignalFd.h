// An eventfd that mirrors a boolean "may be signalled" state, so that waits
// that poll can see it. The descriptor is made only when a poll first asks
// for it: most events and semaphores are only ever waited on by registered
// waiters and never need one. Callers keep the state themselves and call
// every member under their own lock.
#pragma once

#include "net/CFileDescriptor.h"

class CSignalFd {
  public:
    // The descriptor, readable while raised; -1 when it cannot be made.
    int Get();
    void Raise();
    void Clear();

  private:
    CFileDescriptor m_Fd;
    bool m_bRaised = false;
};
