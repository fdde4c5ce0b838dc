// Keeps the calling thread's last error across system calls that the
// platform layer makes on its own account: a futex that finds the value
// changed or a wake descriptor read before it is written fails, but that is
// no error of the caller's, whose Win32 call leaves the last error alone.
#pragma once

#include <cerrno>

class CLastErrorKeeper {
  public:
    CLastErrorKeeper() : m_nLastError(errno) {}
    ~CLastErrorKeeper() { errno = m_nLastError; }
    CLastErrorKeeper(const CLastErrorKeeper&) = delete;
    CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

  private:
    const int m_nLastError;
};
