/*
 * Runs a fixed set of workers, each a client object with a thread of its own, on one shared queue.
 * Start builds the queue, creates the threads suspended and resumes them; WaitForWorkersStarted
 * then gathers the results of their start-up. An optional monitor thread replaces one worker's
 * thread per period, in turn. The lock guards the worker list between the owner and the monitor,
 * so the monitor must be ended before the owner takes it. Stop ends the monitor, then the workers,
 * then the queue.
 */
#include "threadpool/CThreadPoolServer.h"

#include <algorithm>
#include <utility>

#include "net/CSingleLock.h"

CThreadPoolServer::CThreadPoolServer(std::unique_ptr<CThreadPoolQueue> pQueue,
                                     CClientFactory createClient,
                                     std::function<void()> onWorkerFreeAgain)
    : m_pQueue(std::move(pQueue)),
      m_CreateClient(std::move(createClient)),
      m_IdleWorkers(std::move(onWorkerFreeAgain)) {}

CThreadPoolServer::~CThreadPoolServer() {
    Stop();
}

BOOL CThreadPoolServer::Start(int nPoolSize, int nQueueSize, int nThreadPriority, UINT nStackSize) {
    // Called before the lock is taken: it waits for the monitor thread, which may itself need the
    // lock to finish.
    Stop();
    CSingleLock lock(&m_Lock, TRUE);
    m_nThreadPriority = nThreadPriority;
    m_nStackSize = nStackSize;
    m_nFailedWorkerIndex = -1;
    m_nFailedResumeIndex = -1;
    if (!m_pQueue->Create(nQueueSize)) {
        return FALSE;
    }
    if (!CreateWorkers(nPoolSize) || !ResumeWorkers()) {
        const DWORD dwError = GetLastError();
        // The lock is held here, but the first Stop has already ended the monitor, so there is
        // nothing to wait for that needs it. The failed indices survive this call for the owner to
        // read.
        Stop();
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

int CThreadPoolServer::GetFailedWorkerIndex() const {
    return m_nFailedWorkerIndex;
}

int CThreadPoolServer::GetFailedResumeIndex() const {
    return m_nFailedResumeIndex;
}

// Every thread is created suspended, so none runs before all exist.
BOOL CThreadPoolServer::CreateWorkers(int nPoolSize) {
    // A negative size counts as 0 and creates no workers; converted to size_t, -1 would ask for a
    // huge reservation.
    m_Workers.reserve(std::max(nPoolSize, 0));
    for (int i = 0; i < nPoolSize; ++i) {
        // The worker is listed before its events and thread exist, so that a failure below leaves
        // it where Stop cleans it up.
        m_Workers.push_back(CWorker{m_CreateClient({m_pQueue.get(), i, &m_IdleWorkers}), nullptr});
        CWorker& worker = m_Workers.back();
        if (!worker.m_pClient->CreateSyncObjects()) {
            m_nFailedWorkerIndex = i;
            return FALSE;
        }
        worker.m_hThread = CreateWorkerThread(*worker.m_pClient, m_nStackSize, m_nThreadPriority);
        if (worker.m_hThread == nullptr) {
            m_nFailedWorkerIndex = i;
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CThreadPoolServer::ResumeWorkers() {
    for (size_t i = 0; i < m_Workers.size(); ++i) {
        if (ResumeThread(m_Workers[i].m_hThread) == static_cast<DWORD>(-1)) {
            m_nFailedWorkerIndex = static_cast<int>(i);
            m_nFailedResumeIndex = static_cast<int>(i);
            return FALSE;
        }
    }
    return TRUE;
}

HANDLE CThreadPoolServer::CreateWorkerThread(CThreadPoolClient& client, UINT nStackSize,
                                             int nThreadPriority) {
    // A recycled client still carries the stop request that ended its last thread; left set, it
    // would end the new one before it served anything. No thread of this client runs at this
    // point.
    client.ClearStopRequest();
    unsigned nThreadId = 0;
    // The handle from _beginthreadex stays open after the thread ends; CloseWorkerThread closes
    // it. The caller must also resume the thread.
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
    EndMonitor();
    CSingleLock lock(&m_Lock, TRUE);
    if (!m_Workers.empty()) {
        StopWorkers();
    }
    m_pQueue->Close();
    m_dwLifetimeMinutes = 0;
}

void CThreadPoolServer::StopWorkers() {
    // Both signals are needed: a busy worker sees the flag after its current request, while a
    // waiting one sits in GetRequest without a time limit and wakes only for a request. Where
    // requests can't be directed, any worker may take any close request, but each ends on the
    // first it takes, so three requests are enough for three workers.
    for (CWorker& worker : m_Workers) {
        worker.m_pClient->RequestStop();
    }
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
    // The threads use the clients and the queue, so all must have ended before the list is cleared
    // and Stop closes the queue.
    WaitForWorkerThreads();
    for (CWorker& worker : m_Workers) {
        CloseWorkerThread(worker);
    }
    m_Workers.clear();
}

// In groups of consecutive workers, as many as one wait takes.
void CThreadPoolServer::WaitForWorkerThreads() {
    // With a limit of 64, 130 workers are waited for as 0 to 63, 64 to 127 and 128 to 129. Null
    // handles are left out because one would fail the wait for its whole group.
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

BOOL CThreadPoolServer::WaitForWorkersStarted() {
    // Held through the waits, so the monitor can't replace a worker meanwhile.
    CSingleLock lock(&m_Lock, TRUE);
    if (m_Workers.empty()) {
        return FALSE;
    }
    for (size_t nFirst = 0; nFirst < m_Workers.size(); nFirst += MAXIMUM_WAIT_OBJECTS) {
        const size_t nEnd = std::min(m_Workers.size(), nFirst + MAXIMUM_WAIT_OBJECTS);
        std::vector<HANDLE> events;
        for (size_t i = nFirst; i < nEnd; ++i) {
            events.push_back(m_Workers[i].m_pClient->GetStartedEvent());
        }
        // A thread signals its event whether or not its start-up hook succeeded, so a failed
        // worker doesn't hold this up. The events are auto-reset and the wait uses up their
        // signals, so call this once per start.
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, INFINITE);
        // Keeps the lowest failed index; later groups are still waited for, but not examined.
        for (size_t i = nFirst; i < nEnd && m_nFailedWorkerIndex < 0; ++i) {
            if (!m_Workers[i].m_pClient->StartedOK()) {
                m_nFailedWorkerIndex = static_cast<int>(i);
            }
        }
    }
    if (m_nFailedWorkerIndex < 0) {
        return TRUE;
    }
    SetLastError(m_Workers[m_nFailedWorkerIndex].m_pClient->GetStartError());
    return FALSE;
}

BOOL CThreadPoolServer::SetMaxThreadClientLifetime(BOOL bEnable, DWORD dwMinutes) {
    // With the old monitor gone, the lifetime can be changed without the lock.
    EndMonitor();
    m_dwLifetimeMinutes = bEnable ? dwMinutes : 0;
    if (!bEnable) {
        return TRUE;
    }
    // Recycling has to end one particular worker, which takes a close request addressed to it.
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
    // Suspended until its handle is stored and its priority set. If creation fails, the stop event
    // stays open until the next EndMonitor, which tests the two handles separately.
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

CIdleWorkers& CThreadPoolServer::GetIdleWorkers() {
    return m_IdleWorkers;
}

void CThreadPoolServer::EndMonitor() {
    if (m_hMonitorThread != nullptr) {
        SetEvent(m_hMonitorStopEvent);
        // The monitor looks at its event only between recycles, so this may last until a recycle
        // under way is done. The event is closed after that, as the thread waits on it.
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
        // The lifetime is shared out over the workers: 60 minutes and 4 workers give 3600000 / 4 =
        // 900000 ms, one worker every 15 minutes and each about once an hour. It is worked out
        // once per monitor thread.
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
    // A zero wait only asks whether the thread has already ended, as after a handler's FALSE; then
    // no close request is needed.
    if (worker.m_hThread != nullptr && WaitForSingleObject(worker.m_hThread, 0) != WAIT_OBJECT_0) {
        m_pQueue->PostRequest(MakeCloseRequest(nIndex), INFINITE, TRUE);
    }
    if (worker.m_hThread != nullptr) {
        // Lasts until the worker has finished its current request, with the pool's lock held
        // throughout.
        WaitForSingleObject(worker.m_hThread, INFINITE);
    }
    CloseWorkerThread(worker);
    // Belongs between the end of the old thread and the start of the new one, which would
    // otherwise compete for these entries.
    m_pQueue->DiscardDirectedRequests(nIndex);
    worker.m_hThread = CreateWorkerThread(*worker.m_pClient, m_nStackSize, m_nThreadPriority);
    const BOOL bResult =
        worker.m_hThread != nullptr && ResumeThread(worker.m_hThread) != static_cast<DWORD>(-1);
    // Three workers are taken in the order 0, 1, 2, 0. The index moves on even when no new thread
    // could be made; that worker's null handle skips the waits on its next turn and a thread is
    // tried again.
    m_nNextRecycleIndex = (nIndex + 1) % static_cast<int>(m_Workers.size());
    return bResult;
}
