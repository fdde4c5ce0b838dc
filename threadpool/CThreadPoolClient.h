// Base of the per-worker client object. The object outlives its thread: the
// pool may give the same client a new thread when it recycles the worker.
//
// The pool owns the client and its thread; the client owns its two events.
// Its worker thread runs ThreadMain and the hooks; the pool's owner and its
// monitor thread call RequestStop, ClearStopRequest and CreateSyncObjects and
// wait for the start-up; IsStopRequested is safe from any thread.
#pragma once

#include "net/Platform.h"
#include "threadpool/CIdleWorkers.h"
#include "threadpool/CThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

class CThreadPoolClient {
  public:
    // Where the pool puts a new client: the queue it takes its requests from,
    // its worker's index, and the count of waiting workers that the loop of
    // ProcessRequests keeps.
    struct CWorkerSetup {
        CThreadPoolQueue* m_pQueue = nullptr;
        int m_nThreadIndex = -1;
        CIdleWorkers* m_pIdleWorkers = nullptr;
    };

    // What a worker of this class holds of the process's handle limit: its
    // thread and its two events.
    static constexpr DWORD HANDLES = THREAD_HANDLES + 2 * EVENT_HANDLES;

    explicit CThreadPoolClient(const CWorkerSetup& setup);
    virtual ~CThreadPoolClient();
    CThreadPoolClient(const CThreadPoolClient&) = delete;
    CThreadPoolClient& operator=(const CThreadPoolClient&) = delete;

    // Sets the stop flag, then signals the stop event. An override that breaks
    // off work in progress does the same and adds its own signals.
    virtual BOOL RequestStop();
    // Clears the stop flag and resets the stop event; signals added by a
    // derived class are re-armed in its OnThreadStart.
    virtual BOOL ClearStopRequest();
    // Creates the stop event (manual-reset) and the started event (auto-reset).
    virtual BOOL CreateSyncObjects();
    // The worker thread's routine; its result is the thread's exit code.
    virtual DWORD ThreadMain();
    // Runs on every new thread of the worker; FALSE ends it before it serves.
    virtual BOOL OnThreadStart();
    // Runs last on the worker thread; its result is the thread's exit code.
    virtual DWORD OnThreadExit();
    // Serves one work request; the request keeps its payload, which is freed
    // once this returns. FALSE ends the thread.
    virtual BOOL HandleRequest(const CThreadPoolRequest& request);
    // Takes and serves requests until the stop flag, a close request or a
    // handler's FALSE ends the loop. The worker counts as waiting for a
    // request from its start until it takes one, and again once it has served
    // it, unless it stops.
    virtual void ProcessRequests();
    // Safe from any thread while others set or clear the flag.
    bool IsStopRequested();

    // Signalled by each new thread once its start-up hook has run; the
    // result of that hook is StartedOK's from then on, and the last error it
    // left on failure GetStartError's.
    HANDLE GetStartedEvent() const;
    bool StartedOK();
    DWORD GetStartError() const;

  protected:
    // For a derived class: signalled while a stop is requested, and the index
    // of its worker.
    HANDLE GetStopEvent() const;
    int GetThreadIndex() const;

  private:
    CThreadPoolQueue* const m_pQueue;
    const int m_nThreadIndex;
    CIdleWorkers* const m_pIdleWorkers;
    // The two flags are read and written only by interlocked calls.
    volatile LONG m_bStopRequested = 0;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hStartedEvent = nullptr;
    volatile LONG m_bStartOK = 0;
    // Written before the started event is signalled, read after it.
    DWORD m_dwStartError = ERROR_SUCCESS;
};
