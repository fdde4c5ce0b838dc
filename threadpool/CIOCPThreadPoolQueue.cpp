/*
 * The port itself is the queue, so no lock is taken and the bLock arguments are ignored. Posting
 * turns the payload's owning pointer into a bare one inside a packet, and GetRequest makes it
 * owning again. In between no object would free it, so Close empties the port before closing it.
 */
#include "threadpool/CIOCPThreadPoolQueue.h"

#include <utility>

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

BOOL CIOCPThreadPoolQueue::PostRequest(CThreadPoolRequest request, DWORD /*dwMilliseconds*/,
                                       BOOL /*bLock*/, HANDLE /*hAbortEvent*/) {
    if (request.m_bDirected) {
        return FALSE;
    }
    // The pointer only travels through the port and is not used as an OVERLAPPED; GetRequest casts
    // it back to the same base type. If posting fails, the request still owns the payload and
    // frees it.
    auto* pOverlapped = reinterpret_cast<OVERLAPPED*>(request.m_pData.get());
    if (!PostQueuedCompletionStatus(m_hPort, request.m_dwKind, 0, pOverlapped)) {
        return FALSE;
    }
    // The queued packet holds the payload now.
    static_cast<void>(request.m_pData.release());
    return TRUE;
}

BOOL CIOCPThreadPoolQueue::AddRequest(CThreadPoolRequest request, BOOL bLock) {
    return PostRequest(std::move(request), 0, bLock);
}

BOOL CIOCPThreadPoolQueue::GetRequest(CThreadPoolRequest& request, int /*nThreadIndex*/,
                                      DWORD dwMilliseconds, BOOL /*bLock*/) {
    DWORD dwBytes = 0;
    ULONG_PTR nKey = 0;
    OVERLAPPED* pOverlapped = nullptr;
    // Success is judged by the return value, not the pointer: a packet without a payload, such as
    // a close request, arrives with null.
    if (!GetQueuedCompletionStatus(m_hPort, &dwBytes, &nKey, &pOverlapped, dwMilliseconds)) {
        return FALSE;
    }
    request.m_dwKind = dwBytes;
    request.m_pData.reset(reinterpret_cast<CThreadPoolPayload*>(pOverlapped));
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
    // Must come before the handle is closed, as the packets can only be taken from an open port.
    FreeQueuedPayloads();
    if (m_hPort != nullptr) {
        CloseHandle(m_hPort);
        m_hPort = nullptr;
    }
    return TRUE;
}

// Each packet taken frees the payload of the one before; the last goes with
// the request.
void CIOCPThreadPoolQueue::FreeQueuedPayloads() {
    CThreadPoolRequest request;
    while (m_hPort != nullptr && GetRequest(request, -1, 0, FALSE)) {
    }
}
