// Scoped holder of a CCriticalSection; releases it on destruction if held.
#pragma once

#include "net/sync/CCriticalSection.h"

class CSingleLock {
  public:
    explicit CSingleLock(CCriticalSection* pObject, BOOL bInitialLock = FALSE)
        : m_pObject(pObject) {
        if (bInitialLock) {
            Lock();
        }
    }
    ~CSingleLock() { Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    BOOL Lock() {
        if (!m_bAcquired) {
            m_pObject->Lock();
            m_bAcquired = TRUE;
        }
        return TRUE;
    }
    BOOL Unlock() {
        if (m_bAcquired) {
            m_pObject->Unlock();
            m_bAcquired = FALSE;
        }
        return TRUE;
    }
    BOOL IsLocked() const { return m_bAcquired; }

  private:
    CCriticalSection* m_pObject;
    BOOL m_bAcquired = FALSE;
};
