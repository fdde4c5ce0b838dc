#include "net/sync/CWinThread.h"

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, void* pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
    }
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize) {
    m_hThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, nStackSize, &CWinThread::ThreadEntry, this,
                                                dwCreateFlags | CREATE_SUSPENDED, nullptr));
    if (m_hThread == nullptr) {
        return FALSE;
    }
    if (!(dwCreateFlags & CREATE_SUSPENDED)) {
        ResumeThread();
    }
    return TRUE;
}

DWORD CWinThread::ResumeThread() {
    return ::ResumeThread(m_hThread);
}

BOOL CWinThread::SetThreadPriority(int nPriority) {
    return ::SetThreadPriority(m_hThread, nPriority);
}

unsigned CWinThread::ThreadEntry(void* pParam) {
    auto* pThread = static_cast<CWinThread*>(pParam);
    const unsigned nExitCode = pThread->m_pfnThreadProc(pThread->m_pThreadParams);
    if (pThread->m_bAutoDelete) {
        delete pThread;
    }
    return nExitCode;
}

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, void* pParam, int nPriority,
                           UINT nStackSize, DWORD dwCreateFlags, void*) {
    auto* pThread = new CWinThread(pfnThreadProc, pParam);
    if (!pThread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize)) {
        const DWORD dwError = GetLastError();
        delete pThread;
        SetLastError(dwError);
        return nullptr;
    }
    pThread->SetThreadPriority(nPriority);
    if (!(dwCreateFlags & CREATE_SUSPENDED)) {
        pThread->ResumeThread();
    }
    return pThread;
}
