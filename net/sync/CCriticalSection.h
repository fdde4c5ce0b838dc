// A recursive lock in the framework's style.
#pragma once

#include "net/Platform.h"

class CCriticalSection {
  public:
    CCriticalSection() { InitializeCriticalSectionAndSpinCount(&m_sect, 0); }
    ~CCriticalSection() { DeleteCriticalSection(&m_sect); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    BOOL Lock() {
        EnterCriticalSection(&m_sect);
        return TRUE;
    }
    BOOL Unlock() {
        LeaveCriticalSection(&m_sect);
        return TRUE;
    }

    CRITICAL_SECTION m_sect;
};
