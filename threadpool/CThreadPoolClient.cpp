#include "threadpool/CThreadPoolClient.h"

CThreadPoolClient::CThreadPoolClient(const CWorkerSetup& setup)
    : m_pQueue(setup.m_pQueue),
      m_nThreadIndex(setup.m_nThreadIndex),
      m_pIdleWorkers(setup.m_pIdleWorkers) {}

CThreadPoolClient::~CThreadPoolClient() {
    if (m_hStopEvent != nullptr) {
        CloseHandle(m_hStopEvent);
        m_hStopEvent = nullptr;
    }
    if (m_hStartedEvent != nullptr) {
        CloseHandle(m_hStartedEvent);
        m_hStartedEvent = nullptr;
    }
}

BOOL CThreadPoolClient::RequestStop() {
    InterlockedExchange(&m_bStopRequested, 1);
    return SetEvent(m_hStopEvent);
}

BOOL CThreadPoolClient::ClearStopRequest() {
    InterlockedExchange(&m_bStopRequested, 0);
    return ResetEvent(m_hStopEvent);
}

BOOL CThreadPoolClient::CreateSyncObjects() {
    m_hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hStopEvent == nullptr) {
        return FALSE;
    }
    m_hStartedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return m_hStartedEvent != nullptr;
}

DWORD CThreadPoolClient::ThreadMain() {
    const BOOL bStarted = OnThreadStart();
    m_dwStartError = bStarted ? ERROR_SUCCESS : GetLastError();
    InterlockedExchange(&m_bStartOK, bStarted);
    if (bStarted) {
        // Counted among the waiting before the pool hears of the start, so
        // that no request posted from then on finds the worker left out.
        m_pIdleWorkers->BeginWait();
    }
    SetEvent(m_hStartedEvent);
    if (StartedOK()) {
        ProcessRequests();
    }
    return OnThreadExit();
}

BOOL CThreadPoolClient::OnThreadStart() {
    return TRUE;
}

DWORD CThreadPoolClient::OnThreadExit() {
    return 1;
}

BOOL CThreadPoolClient::HandleRequest(const CThreadPoolRequest& /*request*/) {
    return FALSE;
}

// Entered with the worker counted among the waiting, as ThreadMain leaves
// it; a worker that stops is not counted again, so it never says that it is
// free.
void CThreadPoolClient::ProcessRequests() {
    bool bCounted = true;
    BOOL bContinue = TRUE;
    while (bContinue && !IsStopRequested()) {
        if (!bCounted) {
            m_pIdleWorkers->BeginWait();
            bCounted = true;
        }
        // A request a pass: its payload is freed as soon as it is served.
        CThreadPoolRequest request;
        if (m_pQueue->GetRequest(request, m_nThreadIndex, INFINITE, TRUE)) {
            m_pIdleWorkers->EndWait();
            bCounted = false;
            if (request.m_dwKind == THREADPOOL_CLOSE_REQUEST) {
                return;
            }
            bContinue = HandleRequest(request);
        }
    }
    if (bCounted) {
        m_pIdleWorkers->EndWait();
    }
}

bool CThreadPoolClient::IsStopRequested() {
    return InterlockedCompareExchange(&m_bStopRequested, 0, 0) != 0;
}

HANDLE CThreadPoolClient::GetStartedEvent() const {
    return m_hStartedEvent;
}

bool CThreadPoolClient::StartedOK() {
    return InterlockedCompareExchange(&m_bStartOK, 0, 0) != 0;
}

DWORD CThreadPoolClient::GetStartError() const {
    return m_dwStartError;
}

int CThreadPoolClient::GetThreadIndex() const {
    return m_nThreadIndex;
}

HANDLE CThreadPoolClient::GetStopEvent() const {
    return m_hStopEvent;
}
