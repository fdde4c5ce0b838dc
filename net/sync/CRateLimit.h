// Lets a thing happen at most once an interval on the tick count
// (GetTickCount64): the first time at once, then only when the interval has
// passed since the last time it happened. One thread owns it.
#pragma once

#include "net/Platform.h"

class CRateLimit {
  public:
    explicit CRateLimit(DWORD dwInterval) : m_dwInterval(dwInterval) {}

    // Whether it may happen at the tick ullNow.
    bool IsDue(ULONGLONG ullNow) const {
        return !m_bHappened || ullNow - m_ullLast >= m_dwInterval;
    }
    // It happened at the tick ullNow.
    void Happened(ULONGLONG ullNow) {
        m_bHappened = true;
        m_ullLast = ullNow;
    }

  private:
    const DWORD m_dwInterval;
    bool m_bHappened = false;
    ULONGLONG m_ullLast = 0;
};
