// A fixed set of worker threads, one client object per worker, fed by one
// request queue. The pool builds its workers through a factory, each client
// ready to serve, and starts and stops them as a whole. It can recycle them:
// a monitor thread at idle priority replaces one worker's thread after
// another, so that each thread lives about a given lifetime.
//
// One thread owns the pool: it constructs it, calls Start, Stop,
// WaitForWorkersStarted and SetMaxThreadClientLifetime, and destroys it. The
// monitor thread recycles workers; the workers themselves only take requests
// from the queue. Any thread may Post work.
// Lock order: the pool's lock before the queue's; workers take only the
// queue's. No thread waits for the monitor while holding the pool's lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "threadpool/CIdleWorkers.h"
#include "threadpool/CPoolStartOutcome.h"
#include "threadpool/CThreadPoolClient.h"
#include "threadpool/CThreadPoolPayload.h"
#include "threadpool/CThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

class CThreadPoolServer {
  public:
    // Makes the client of one worker, configured for everything it serves.
    using CClientFactory =
        std::function<std::unique_ptr<CThreadPoolClient>(const CThreadPoolClient::CWorkerSetup&)>;

    // onEveryWorkerBusy runs on a posting thread whose work finds no worker
    // waiting, once a shortage and at most once a second; onWorkerFreeAgain
    // on the first worker to wait for a request after that.
    CThreadPoolServer(std::unique_ptr<CThreadPoolQueue> pQueue, CClientFactory createClient,
                      std::function<void()> onEveryWorkerBusy,
                      std::function<void()> onWorkerFreeAgain);
    virtual ~CThreadPoolServer();
    CThreadPoolServer(const CThreadPoolServer&) = delete;
    CThreadPoolServer& operator=(const CThreadPoolServer&) = delete;

    // Creates the queue with nQueueSize and nPoolSize workers, then resumes
    // their threads. On failure everything is undone (the queue may be left
    // not created), the last error is set too, and the outcome names the
    // worker that could not be made or resumed, if one could not.
    CPoolStartOutcome Start(int nPoolSize, int nQueueSize, int nThreadPriority, UINT nStackSize);
    // Ends the monitor, asks every client to stop, posts one close request per
    // worker and waits for every worker thread; then frees the clients and
    // closes the queue, which frees what it still holds.
    void Stop();
    // Succeeds only if every worker's start-up hook succeeded. Consumes the
    // started events, so it is called once after Start. When a hook failed,
    // the outcome names the first such worker and carries the error its hook
    // left (also the last error); with no workers it fails without one.
    CPoolStartOutcome WaitForWorkersStarted();
    // Takes no lock; called by the owner after Start. Enabling fails with
    // ERROR_NOT_SUPPORTED on a queue without directed requests.
    BOOL SetMaxThreadClientLifetime(BOOL bEnable, DWORD dwMinutes);
    // Queues the work for whichever worker is free first; when none is, the
    // notice that every worker is busy comes first. With hStopEvent the post
    // waits for room in a full queue until the event is set (then FALSE with
    // ERROR_OPERATION_ABORTED); without one it never waits. Work not queued
    // is freed. Safe from any thread.
    BOOL Post(std::unique_ptr<CThreadPoolPayload> pWork, HANDLE hStopEvent = nullptr);
    // The same queue for the pool's whole life; posting is safe from any thread.
    CThreadPoolQueue* GetQueue();
    // The workers waiting for work now, from any thread.
    LONG GetWaitingWorkers() { return m_IdleWorkers.Waiting(); }

  protected:
    virtual DWORD RunLifetimeMonitor();
    // Gives the next worker, in index order and cyclically, a new thread.
    virtual BOOL RecycleNextWorker();
    // A new suspended thread that runs the client, its stop request cleared;
    // null on failure, with the last error set. The pool owns the handle.
    virtual HANDLE CreateWorkerThread(CThreadPoolClient& client, UINT nStackSize,
                                      int nThreadPriority);

  private:
    // One worker: its client and, while it has one, its thread.
    struct CWorker {
        std::unique_ptr<CThreadPoolClient> m_pClient;
        HANDLE m_hThread = nullptr;
    };

    // The shortest time between two notices that every worker is busy.
    static constexpr DWORD BUSY_NOTICE_INTERVAL_MS = 1000;

    static unsigned WorkerThreadProc(void* pParam);
    CPoolStartOutcome Failed(DWORD dwError);
    static unsigned MonitorThreadProc(void* pParam);
    BOOL CreateWorkers(int nPoolSize);
    BOOL ResumeWorkers();
    void EndMonitor();
    void StopWorkers();
    void WaitForWorkerThreads();
    void CloseWorkerThread(CWorker& worker);
    CThreadPoolRequest MakeCloseRequest(int nIndex);

    const std::unique_ptr<CThreadPoolQueue> m_pQueue;
    const CClientFactory m_CreateClient;
    CIdleWorkers m_IdleWorkers;
    std::vector<CWorker> m_Workers;  // the position is the worker's index
    CCriticalSection m_Lock;
    int m_nThreadPriority = THREAD_PRIORITY_NORMAL;
    UINT m_nStackSize = 0;
    CPoolStartOutcome m_Outcome;
    DWORD m_dwLifetimeMinutes = 0;
    HANDLE m_hMonitorThread = nullptr;
    HANDLE m_hMonitorStopEvent = nullptr;
    int m_nNextRecycleIndex = 0;
};
