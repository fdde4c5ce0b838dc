// A fixed set of worker threads, one client object per worker, fed by one
// request queue. The pool starts and stops the workers as a whole and can
// recycle them: a monitor thread at idle priority replaces one worker's
// thread after another, so that each thread lives about a given lifetime.
//
// TClient derives from CThreadPoolClient, TQueue from CThreadPoolQueue.
// Lock order: the pool's lock before the queue's; workers take only the
// queue's. No thread waits for the monitor while holding the pool's lock.
#pragma once

#include <algorithm>
#include <vector>

#include "net/CCriticalSection.h"
#include "net/CSingleLock.h"
#include "net/Platform.h"
#include "threadpool/CThreadPoolRequest.h"

template <class TClient, class TQueue>
class CThreadPoolServer {
  public:
    CThreadPoolServer() = default;
    virtual ~CThreadPoolServer() { Stop(); }
    CThreadPoolServer(const CThreadPoolServer&) = delete;
    CThreadPoolServer& operator=(const CThreadPoolServer&) = delete;

    // nPoolSize workers on a queue created with nQueueSize. With bSuspended
    // the threads are left for the owner to resume (each client's m_hThread).
    virtual BOOL Start(int nPoolSize, int nQueueSize, BOOL bSuspended, int nThreadPriority,
                       UINT nStackSize);
    // Ends the monitor, asks every client to stop, posts one close request per
    // worker and waits for every worker thread; then frees clients and queue.
    virtual void Stop();
    virtual TClient* GetClient(int nIndex) { return m_Clients[nIndex]; }
    // TRUE only if every worker's start-up hook succeeded. Consumes the
    // started events, so it is called once, after the workers were resumed.
    virtual BOOL WaitForWorkersStarted();
    virtual DWORD RunLifetimeMonitor();
    // Gives the next worker, in index order and cyclically, a new thread.
    virtual BOOL RecycleNextWorker();
    virtual BOOL CreateWorkerThread(TClient* pClient, int nIndex, UINT nStackSize,
                                    int nThreadPriority);

    // Takes no lock; called by the owner after Start. Enabling fails with
    // ERROR_NOT_SUPPORTED on a queue without directed requests.
    BOOL SetMaxThreadClientLifetime(BOOL bEnable, DWORD dwMinutes);
    TQueue* GetQueue() { return m_pQueue; }

  protected:
    static unsigned WorkerThreadProc(void* pParam);
    static unsigned MonitorThreadProc(void* pParam);
    void EndMonitor();
    void StopWorkers();
    void DiscardDirectedRequests(int nIndex);
    CThreadPoolRequest MakeCloseRequest(int nIndex);

    std::vector<TClient*> m_Clients;  // the position is the worker's index
    TQueue* m_pQueue = nullptr;
    CCriticalSection m_Lock;
    BOOL m_bLifetimeEnabled = FALSE;
    DWORD m_dwLifetimeMinutes = 0;
    HANDLE m_hMonitorThread = nullptr;
    HANDLE m_hMonitorStopEvent = nullptr;
    int m_nNextRecycleIndex = 0;
};

template <class TClient, class TQueue>
BOOL CThreadPoolServer<TClient, TQueue>::Start(int nPoolSize, int nQueueSize, BOOL bSuspended,
                                               int nThreadPriority, UINT nStackSize) {
    Stop();
    m_pQueue = new TQueue;
    CSingleLock lock(&m_Lock, TRUE);
    if (!m_pQueue->Create(nQueueSize)) {
        return FALSE;
    }
    m_Clients.reserve(std::max(nPoolSize, 0));
    for (int i = 0; i < nPoolSize; ++i) {
        auto* pClient = new TClient;
        pClient->m_pQueue = m_pQueue;
        pClient->m_nThreadPriority = nThreadPriority;
        pClient->m_nStackSize = nStackSize;
        pClient->m_nThreadIndex = i;
        if (!pClient->CreateSyncObjects() ||
            !CreateWorkerThread(pClient, i, nStackSize, nThreadPriority)) {
            const DWORD dwError = GetLastError();
            delete pClient;
            Stop();
            SetLastError(dwError);
            return FALSE;
        }
        m_Clients.push_back(pClient);
    }
    BOOL bResult = TRUE;
    if (!bSuspended) {
        for (TClient* pClient : m_Clients) {
            if (ResumeThread(pClient->m_hThread) == static_cast<DWORD>(-1)) {
                bResult = FALSE;
            }
        }
    }
    if (!bResult) {
        const DWORD dwError = GetLastError();
        Stop();
        SetLastError(dwError);
    }
    return bResult;
}

template <class TClient, class TQueue>
BOOL CThreadPoolServer<TClient, TQueue>::CreateWorkerThread(TClient* pClient, int /*nIndex*/,
                                                            UINT nStackSize, int nThreadPriority) {
    pClient->ClearStopRequest();
    unsigned nThreadId = 0;
    const uintptr_t hThread = _beginthreadex(nullptr, nStackSize, &WorkerThreadProc, pClient,
                                             CREATE_SUSPENDED, &nThreadId);
    if (hThread == 0) {
        return FALSE;
    }
    pClient->m_hThread = reinterpret_cast<HANDLE>(hThread);
    SetThreadPriority(pClient->m_hThread, nThreadPriority);
    return TRUE;
}

template <class TClient, class TQueue>
unsigned CThreadPoolServer<TClient, TQueue>::WorkerThreadProc(void* pParam) {
    return static_cast<TClient*>(pParam)->ThreadMain();
}

template <class TClient, class TQueue>
void CThreadPoolServer<TClient, TQueue>::Stop() {
    EndMonitor();
    CSingleLock lock(&m_Lock, TRUE);
    if (!m_Clients.empty()) {
        StopWorkers();
    }
    if (m_pQueue != nullptr) {
        delete m_pQueue;
        m_pQueue = nullptr;
    }
    m_bLifetimeEnabled = FALSE;
    m_dwLifetimeMinutes = 0;
}

template <class TClient, class TQueue>
void CThreadPoolServer<TClient, TQueue>::StopWorkers() {
    for (TClient* pClient : m_Clients) {
        pClient->RequestStop();
    }
    for (size_t i = 0; i < m_Clients.size(); ++i) {
        m_pQueue->PostRequest(MakeCloseRequest(static_cast<int>(i)), INFINITE, TRUE);
    }
    // A worker still suspended (its start failed, or the owner never resumed
    // it) could never end; resuming a running thread changes nothing.
    for (TClient* pClient : m_Clients) {
        if (pClient->m_hThread != nullptr) {
            ResumeThread(pClient->m_hThread);
        }
    }
    for (size_t nFirst = 0; nFirst < m_Clients.size(); nFirst += MAXIMUM_WAIT_OBJECTS) {
        const size_t nEnd = std::min(m_Clients.size(), nFirst + MAXIMUM_WAIT_OBJECTS);
        std::vector<HANDLE> threads;
        for (size_t i = nFirst; i < nEnd; ++i) {
            if (m_Clients[i]->m_hThread != nullptr) {
                threads.push_back(m_Clients[i]->m_hThread);
            }
        }
        if (!threads.empty()) {
            WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                   INFINITE);
        }
    }
    for (TClient* pClient : m_Clients) {
        if (pClient->m_hThread != nullptr) {
            CloseHandle(pClient->m_hThread);
            pClient->m_hThread = nullptr;
        }
        delete pClient;
    }
    m_Clients.clear();
}

template <class TClient, class TQueue>
CThreadPoolRequest CThreadPoolServer<TClient, TQueue>::MakeCloseRequest(int nIndex) {
    CThreadPoolRequest request;
    if (m_pQueue->SupportsDirectedRequests()) {
        request.m_bDirected = TRUE;
        request.m_nThreadIndex = nIndex;
    }
    request.m_dwKind = THREADPOOL_CLOSE_REQUEST;
    return request;
}

template <class TClient, class TQueue>
BOOL CThreadPoolServer<TClient, TQueue>::WaitForWorkersStarted() {
    CSingleLock lock(&m_Lock, TRUE);
    if (m_Clients.empty()) {
        return FALSE;
    }
    BOOL bResult = TRUE;
    for (size_t nFirst = 0; nFirst < m_Clients.size(); nFirst += MAXIMUM_WAIT_OBJECTS) {
        const size_t nEnd = std::min(m_Clients.size(), nFirst + MAXIMUM_WAIT_OBJECTS);
        std::vector<HANDLE> events;
        for (size_t i = nFirst; i < nEnd; ++i) {
            events.push_back(m_Clients[i]->m_hStartedEvent);
        }
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, INFINITE);
        for (size_t i = nFirst; i < nEnd; ++i) {
            bResult = bResult && InterlockedCompareExchange(&m_Clients[i]->m_bStartOK, 0, 0) != 0;
        }
    }
    return bResult;
}

template <class TClient, class TQueue>
BOOL CThreadPoolServer<TClient, TQueue>::SetMaxThreadClientLifetime(BOOL bEnable, DWORD dwMinutes) {
    EndMonitor();
    m_bLifetimeEnabled = bEnable;
    m_dwLifetimeMinutes = dwMinutes;
    if (!bEnable) {
        return TRUE;
    }
    if (!m_pQueue->SupportsDirectedRequests()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        m_bLifetimeEnabled = FALSE;
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    m_hMonitorStopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hMonitorStopEvent == nullptr) {
        m_bLifetimeEnabled = FALSE;
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    unsigned nThreadId = 0;
    const uintptr_t hThread =
        _beginthreadex(nullptr, 0, &MonitorThreadProc, this, CREATE_SUSPENDED, &nThreadId);
    if (hThread == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        m_bLifetimeEnabled = FALSE;
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    m_hMonitorThread = reinterpret_cast<HANDLE>(hThread);
    SetThreadPriority(m_hMonitorThread, THREAD_PRIORITY_IDLE);
    return ResumeThread(m_hMonitorThread) != static_cast<DWORD>(-1);
}

template <class TClient, class TQueue>
void CThreadPoolServer<TClient, TQueue>::EndMonitor() {
    if (m_hMonitorThread != nullptr) {
        SetEvent(m_hMonitorStopEvent);
        WaitForSingleObject(m_hMonitorThread, INFINITE);
        CloseHandle(m_hMonitorThread);
        m_hMonitorThread = nullptr;
    }
    if (m_hMonitorStopEvent != nullptr) {
        CloseHandle(m_hMonitorStopEvent);
        m_hMonitorStopEvent = nullptr;
    }
}

template <class TClient, class TQueue>
unsigned CThreadPoolServer<TClient, TQueue>::MonitorThreadProc(void* pParam) {
    return static_cast<CThreadPoolServer*>(pParam)->RunLifetimeMonitor();
}

template <class TClient, class TQueue>
DWORD CThreadPoolServer<TClient, TQueue>::RunLifetimeMonitor() {
    DWORD dwPeriod = 0;
    {
        CSingleLock lock(&m_Lock, TRUE);
        dwPeriod = m_dwLifetimeMinutes * 60000 / static_cast<DWORD>(m_Clients.size());
    }
    while (WaitForSingleObject(m_hMonitorStopEvent, dwPeriod) != WAIT_OBJECT_0) {
        RecycleNextWorker();
    }
    return 0;
}

template <class TClient, class TQueue>
BOOL CThreadPoolServer<TClient, TQueue>::RecycleNextWorker() {
    CSingleLock lock(&m_Lock, TRUE);
    const int nIndex = m_nNextRecycleIndex;
    TClient* pClient = GetClient(nIndex);
    pClient->RequestStop();
    if (pClient->m_hThread != nullptr &&
        WaitForSingleObject(pClient->m_hThread, 0) != WAIT_OBJECT_0) {
        m_pQueue->PostRequest(MakeCloseRequest(nIndex), INFINITE, TRUE);
    }
    if (pClient->m_hThread != nullptr) {
        WaitForSingleObject(pClient->m_hThread, INFINITE);
        CloseHandle(pClient->m_hThread);
        pClient->m_hThread = nullptr;
    }
    DiscardDirectedRequests(nIndex);
    BOOL bResult =
        CreateWorkerThread(pClient, nIndex, pClient->m_nStackSize, pClient->m_nThreadPriority);
    if (bResult) {
        bResult = ResumeThread(pClient->m_hThread) != static_cast<DWORD>(-1);
    }
    m_nNextRecycleIndex = (nIndex + 1) % static_cast<int>(m_Clients.size());
    return bResult;
}

// A worker that left through its stop flag while busy leaves the close
// request addressed to it queued; its new thread must not end on it. Only
// the pool addresses requests to a worker, and only with close requests.
// With the worker's thread gone nobody else takes them, so each found entry
// is the one that the worker's own semaphore counts.
template <class TClient, class TQueue>
void CThreadPoolServer<TClient, TQueue>::DiscardDirectedRequests(int nIndex) {
    if constexpr (requires(TQueue & queue) { queue.FindDirectedRequest(nIndex); }) {
        CThreadPoolRequest request;
        CSingleLock queueLock(&m_pQueue->GetLock(), TRUE);
        while (m_pQueue->FindDirectedRequest(nIndex) != -1 &&
               m_pQueue->GetRequest(request, nIndex, 0, FALSE)) {
        }
    }
}
