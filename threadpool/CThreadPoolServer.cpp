/*
 * Starts, feeds, recycles and stops a set of worker threads that take their requests from one
 * queue. Start builds the queue, creates the workers suspended and then resumes them;
 * WaitForWorkersStarted afterwards collects the results of their start-up hooks. Post queues work
 * without taking m_Lock, while starting, stopping and recycling change the workers under it. An
 * optional monitor thread replaces one worker's thread at a time under that same lock, so it has
 * to be ended before the lock is taken for stopping.
 */
#include "threadpool/CThreadPoolServer.h"

#include <algorithm>
#include <utility>

#include "net/sync/CSingleLock.h"

CThreadPoolServer::CThreadPoolServer(std::unique_ptr<CThreadPoolQueue> pQueue,
                                     CClientFactory createClient,
                                     std::function<void()> onEveryWorkerBusy,
                                     std::function<void()> onWorkerFreeAgain)
    : m_pQueue(std::move(pQueue)),
      m_CreateClient(std::move(createClient)),
      m_IdleWorkers(std::move(onEveryWorkerBusy), std::move(onWorkerFreeAgain),
                    BUSY_NOTICE_INTERVAL_MS) {}

CThreadPoolServer::~CThreadPoolServer() {
    Stop();
}

CPoolStartOutcome CThreadPoolServer::Start(int nPoolSize, int nQueueSize, int nThreadPriority,
                                           UINT nStackSize) {
    // Also ends the monitor and resets the lifetime to 0, so a lifetime has to be set again after
    // each Start.
    Stop();
    CSingleLock lock(&m_Lock, TRUE);
    m_nThreadPriority = nThreadPriority;
    m_nStackSize = nStackSize;
    m_Outcome = CPoolStartOutcome();
    if (!m_pQueue->Create(nQueueSize)) {
        return Failed(GetLastError());
    }
    if (!CreateWorkers(nPoolSize) || !ResumeWorkers()) {
        // Saved first because the calls Stop makes can overwrite the last error. Stop locks m_Lock
        // a second time on this thread, which relies on the lock being recursive.
        const DWORD dwError = GetLastError();
        Stop();
        return Failed(dwError);
    }
    return m_Outcome;
}

// The outcome so far, failed with dwError, which is also left as the last error.
CPoolStartOutcome CThreadPoolServer::Failed(DWORD dwError) {
    m_Outcome.m_bSucceeded = false;
    m_Outcome.m_dwError = dwError;
    SetLastError(dwError);
    return m_Outcome;
}

// Every thread is created suspended, so none runs before all exist.
BOOL CThreadPoolServer::CreateWorkers(int nPoolSize) {
    // A negative size counts as 0; converted to the unsigned size that reserve takes, it would be
    // huge.
    m_Workers.reserve(std::max(nPoolSize, 0));
    for (int i = 0; i < nPoolSize; ++i) {
        // Listed before its events and thread exist, so that Stop also finds a half-built worker;
        // the null handle tells it that there is no thread to wait for.
        m_Workers.push_back(CWorker{m_CreateClient({m_pQueue.get(), i, &m_IdleWorkers}), nullptr});
        CWorker& worker = m_Workers.back();
        if (!worker.m_pClient->CreateSyncObjects()) {
            m_Outcome.m_nFailedWorker = i;
            return FALSE;
        }
        worker.m_hThread = CreateWorkerThread(*worker.m_pClient, m_nStackSize, m_nThreadPriority);
        if (worker.m_hThread == nullptr) {
            m_Outcome.m_nFailedWorker = i;
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CThreadPoolServer::ResumeWorkers() {
    for (size_t i = 0; i < m_Workers.size(); ++i) {
        if (ResumeThread(m_Workers[i].m_hThread) == static_cast<DWORD>(-1)) {
            m_Outcome.m_nFailedWorker = static_cast<int>(i);
            m_Outcome.m_bResumeFailed = true;
            return FALSE;
        }
    }
    return TRUE;
}

HANDLE CThreadPoolServer::CreateWorkerThread(CThreadPoolClient& client, UINT nStackSize,
                                             int nThreadPriority) {
    // A recycled client still has its stop flag set and its manual-reset event signalled; without
    // this the new thread would leave ProcessRequests before taking a request.
    client.ClearStopRequest();
    unsigned nThreadId = 0;
    const auto hThread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, nStackSize, &WorkerThreadProc, &client, CREATE_SUSPENDED, &nThreadId));
    if (hThread != nullptr) {
        SetThreadPriority(hThread, nThreadPriority);
    }
    return hThread;
}

unsigned CThreadPoolServer::WorkerThreadProc(void* pParam) {
    return static_cast<CThreadPoolClient*>(pParam)->ThreadMain();
}

void CThreadPoolServer::Stop() {
    // Must come before the lock: the monitor takes m_Lock to recycle a worker, so waiting for it
    // with the lock held could last forever.
    EndMonitor();
    CSingleLock lock(&m_Lock, TRUE);
    if (!m_Workers.empty()) {
        StopWorkers();
    }
    // Comes after the workers have ended, since nobody may take requests during Close. It also
    // frees close requests left behind by workers that ended on the stop flag.
    m_pQueue->Close();
    m_dwLifetimeMinutes = 0;
}

void CThreadPoolServer::StopWorkers() {
    for (CWorker& worker : m_Workers) {
        worker.m_pClient->RequestStop();
    }
    // The flag alone does not wake a worker blocked in GetRequest; a close request does. One per
    // worker is enough even on an undirected queue, since a worker ends after taking one.
    for (size_t i = 0; i < m_Workers.size(); ++i) {
        m_pQueue->PostRequest(MakeCloseRequest(static_cast<int>(i)), INFINITE, TRUE);
    }
    // A worker still suspended (the pool's start failed) could never end;
    // resuming a running thread changes nothing.
    for (CWorker& worker : m_Workers) {
        if (worker.m_hThread != nullptr) {
            ResumeThread(worker.m_hThread);
        }
    }
    WaitForWorkerThreads();
    for (CWorker& worker : m_Workers) {
        CloseWorkerThread(worker);
    }
    m_Workers.clear();
}

// In groups of consecutive workers, as many as one wait takes.
void CThreadPoolServer::WaitForWorkerThreads() {
    // With MAXIMUM_WAIT_OBJECTS at 64, 150 workers are waited for as 0 to 63, 64 to 127 and 128 to
    // 149.
    for (size_t nFirst = 0; nFirst < m_Workers.size(); nFirst += MAXIMUM_WAIT_OBJECTS) {
        const size_t nEnd = std::min(m_Workers.size(), nFirst + MAXIMUM_WAIT_OBJECTS);
        std::vector<HANDLE> threads;
        for (size_t i = nFirst; i < nEnd; ++i) {
            if (m_Workers[i].m_hThread != nullptr) {
                threads.push_back(m_Workers[i].m_hThread);
            }
        }
        if (!threads.empty()) {
            WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                   INFINITE);
        }
    }
}

void CThreadPoolServer::CloseWorkerThread(CWorker& worker) {
    if (worker.m_hThread != nullptr) {
        CloseHandle(worker.m_hThread);
        worker.m_hThread = nullptr;
    }
}

CThreadPoolRequest CThreadPoolServer::MakeCloseRequest(int nIndex) {
    CThreadPoolRequest request;
    if (m_pQueue->SupportsDirectedRequests()) {
        request.m_bDirected = TRUE;
        request.m_nThreadIndex = nIndex;
    }
    request.m_dwKind = THREADPOOL_CLOSE_REQUEST;
    return request;
}

CPoolStartOutcome CThreadPoolServer::WaitForWorkersStarted() {
    CSingleLock lock(&m_Lock, TRUE);
    if (m_Workers.empty()) {
        // A failed Start leaves no workers either; the error and worker index it recorded are then
        // returned unchanged.
        m_Outcome.m_bSucceeded = false;
        return m_Outcome;
    }
    for (size_t nFirst = 0; nFirst < m_Workers.size(); nFirst += MAXIMUM_WAIT_OBJECTS) {
        const size_t nEnd = std::min(m_Workers.size(), nFirst + MAXIMUM_WAIT_OBJECTS);
        std::vector<HANDLE> events;
        for (size_t i = nFirst; i < nEnd; ++i) {
            events.push_back(m_Workers[i].m_pClient->GetStartedEvent());
        }
        // The started events are auto-reset, so this wait uses up their signals: call it once
        // after a Start.
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, INFINITE);
        for (size_t i = nFirst; i < nEnd && m_Outcome.m_nFailedWorker < 0; ++i) {
            if (!m_Workers[i].m_pClient->StartedOK()) {
                m_Outcome.m_nFailedWorker = static_cast<int>(i);
            }
        }
    }
    if (m_Outcome.m_nFailedWorker < 0) {
        return m_Outcome;
    }
    // The last error is kept per thread, so the one the worker saved is set again on the caller's
    // thread. The pool is not stopped here; workers that did start go on serving.
    return Failed(m_Workers[m_Outcome.m_nFailedWorker].m_pClient->GetStartError());
}

BOOL CThreadPoolServer::SetMaxThreadClientLifetime(BOOL bEnable, DWORD dwMinutes) {
    EndMonitor();
    m_dwLifetimeMinutes = bEnable ? dwMinutes : 0;
    if (!bEnable) {
        return TRUE;
    }
    // Recycling must end one particular worker; an undirected close request could be taken by
    // another while the monitor waits for the chosen thread.
    if (!m_pQueue->SupportsDirectedRequests()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    m_hMonitorStopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hMonitorStopEvent == nullptr) {
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    unsigned nThreadId = 0;
    const uintptr_t hThread =
        _beginthreadex(nullptr, 0, &MonitorThreadProc, this, CREATE_SUSPENDED, &nThreadId);
    if (hThread == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        m_dwLifetimeMinutes = 0;
        return FALSE;
    }
    m_hMonitorThread = reinterpret_cast<HANDLE>(hThread);
    SetThreadPriority(m_hMonitorThread, THREAD_PRIORITY_IDLE);
    return ResumeThread(m_hMonitorThread) != static_cast<DWORD>(-1);
}

CThreadPoolQueue* CThreadPoolServer::GetQueue() {
    return m_pQueue.get();
}

BOOL CThreadPoolServer::Post(std::unique_ptr<CThreadPoolPayload> pWork, HANDLE hStopEvent) {
    CThreadPoolRequest request;
    request.m_bDirected = FALSE;
    request.m_nThreadIndex = -1;
    request.m_pData = std::move(pWork);
    request.m_dwKind = THREADPOOL_WORK_REQUEST;
    // Asked before queueing: if one worker waits, this request may wake it, and a look afterwards
    // could count none waiting and report a shortage that this post never met.
    m_IdleWorkers.ReportShortage();
    if (hStopEvent == nullptr) {
        return m_pQueue->AddRequest(std::move(request), TRUE);
    }
    return m_pQueue->PostRequest(std::move(request), INFINITE, TRUE, hStopEvent);
}

void CThreadPoolServer::EndMonitor() {
    if (m_hMonitorThread != nullptr) {
        // The signal stays set until the monitor's next wait, so it is not lost during a recycle;
        // the wait below then lasts until that recycle is done.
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

unsigned CThreadPoolServer::MonitorThreadProc(void* pParam) {
    return static_cast<CThreadPoolServer*>(pParam)->RunLifetimeMonitor();
}

DWORD CThreadPoolServer::RunLifetimeMonitor() {
    DWORD dwPeriod = 0;
    {
        CSingleLock lock(&m_Lock, TRUE);
        // Spreads the recycling evenly: 60 minutes and 4 workers give 3600000 / 4 = 900000 ms, one
        // worker every 15 minutes and each about once an hour. The pool must already have workers.
        dwPeriod = m_dwLifetimeMinutes * 60000 / static_cast<DWORD>(m_Workers.size());
    }
    while (WaitForSingleObject(m_hMonitorStopEvent, dwPeriod) != WAIT_OBJECT_0) {
        RecycleNextWorker();
    }
    return 0;
}

BOOL CThreadPoolServer::RecycleNextWorker() {
    CSingleLock lock(&m_Lock, TRUE);
    const int nIndex = m_nNextRecycleIndex;
    CWorker& worker = m_Workers[nIndex];
    worker.m_pClient->RequestStop();
    // A thread that has already ended, for example after its handler returned FALSE, needs no
    // close request.
    if (worker.m_hThread != nullptr && WaitForSingleObject(worker.m_hThread, 0) != WAIT_OBJECT_0) {
        m_pQueue->PostRequest(MakeCloseRequest(nIndex), INFINITE, TRUE);
    }
    if (worker.m_hThread != nullptr) {
        WaitForSingleObject(worker.m_hThread, INFINITE);
    }
    CloseWorkerThread(worker);
    // The old thread may have ended on its stop flag without taking the close request, which would
    // end the new thread as soon as it took it.
    m_pQueue->DiscardDirectedRequests(nIndex);
    worker.m_hThread = CreateWorkerThread(*worker.m_pClient, m_nStackSize, m_nThreadPriority);
    const BOOL bResult =
        worker.m_hThread != nullptr && ResumeThread(worker.m_hThread) != static_cast<DWORD>(-1);
    // Moves on even after a failure, so that worker is tried again on its next turn. With 4
    // workers, index 3 is followed by 0.
    m_nNextRecycleIndex = (nIndex + 1) % static_cast<int>(m_Workers.size());
    return bResult;
}
