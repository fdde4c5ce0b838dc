// A thread object in the framework's style. With m_bAutoDelete (the default)
// the object deletes itself when its thread ends; switched off, the object
// and its handle stay valid until the owner deletes it.
#pragma once

#include "net/Platform.h"

using AFX_THREADPROC = UINT (*)(void* pParam);

class CWinThread {
  public:
    CWinThread(AFX_THREADPROC pfnThreadProc, void* pParam);
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    BOOL CreateThread(DWORD dwCreateFlags, UINT nStackSize);
    DWORD ResumeThread();
    BOOL SetThreadPriority(int nPriority);
    operator HANDLE() const { return m_hThread; }

    HANDLE m_hThread = nullptr;
    BOOL m_bAutoDelete = TRUE;

  private:
    static unsigned ThreadEntry(void* pParam);

    AFX_THREADPROC m_pfnThreadProc;
    void* m_pThreadParams;
};

// Creates the thread object and its thread; null on failure (last error set).
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, void* pParam,
                           int nPriority = THREAD_PRIORITY_NORMAL, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0, void* lpSecurityAttrs = nullptr);
