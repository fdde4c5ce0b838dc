#include "threadpool/CIOCPThreadPoolQueue.h"

CIOCPThreadPoolQueue::CIOCPThreadPoolQueue() = default;

CIOCPThreadPoolQueue::~CIOCPThreadPoolQueue() {
    Close();
}

BOOL CIOCPThreadPoolQueue::Create(int nSize) {
    Close();
    m_hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(nSize));
    if (m_hPort == nullptr) {
        const DWORD dwError = GetLastError();
        Close();
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

BOOL CIOCPThreadPoolQueue::PostRequest(const CThreadPoolRequest& request, DWORD /*dwMilliseconds*/,
                                       BOOL /*bLock*/, HANDLE /*hAbortEvent*/) {
    if (request.m_bDirected) {
        return FALSE;
    }
    return PostQueuedCompletionStatus(m_hPort, request.m_dwKind, 0,
                                      static_cast<OVERLAPPED*>(request.m_pData));
}

BOOL CIOCPThreadPoolQueue::AddRequest(const CThreadPoolRequest& request, BOOL bLock) {
    return PostRequest(request, 0, bLock);
}

BOOL CIOCPThreadPoolQueue::GetRequest(CThreadPoolRequest& request, int /*nThreadIndex*/,
                                      DWORD dwMilliseconds, BOOL /*bLock*/) {
    DWORD dwBytes = 0;
    ULONG_PTR nKey = 0;
    OVERLAPPED* pOverlapped = nullptr;
    if (!GetQueuedCompletionStatus(m_hPort, &dwBytes, &nKey, &pOverlapped, dwMilliseconds)) {
        return FALSE;
    }
    request.m_dwKind = dwBytes;
    request.m_pData = pOverlapped;
    request.m_bDirected = FALSE;
    request.m_nThreadIndex = -1;
    return TRUE;
}

BOOL CIOCPThreadPoolQueue::IsCreated() {
    return m_hPort != nullptr;
}

BOOL CIOCPThreadPoolQueue::SupportsDirectedRequests() {
    return FALSE;
}

BOOL CIOCPThreadPoolQueue::Close() {
    if (m_hPort != nullptr) {
        CloseHandle(m_hPort);
        m_hPort = nullptr;
    }
    return TRUE;
}
