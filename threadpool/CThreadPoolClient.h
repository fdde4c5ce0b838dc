// Base of the per-worker client object. The object outlives its thread: the
// pool may give the same client a new thread when it recycles the worker.
// The pool sets m_hThread, m_pQueue, m_nThreadPriority, m_nStackSize and
// m_nThreadIndex and closes m_hThread; the client owns its two events.
#pragma once

#include "net/Platform.h"
#include "threadpool/CThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

class CThreadPoolClient {
  public:
    CThreadPoolClient();
    virtual ~CThreadPoolClient();
    CThreadPoolClient(const CThreadPoolClient&) = delete;
    CThreadPoolClient& operator=(const CThreadPoolClient&) = delete;

    // Sets the stop flag, then signals m_hStopEvent. An override that breaks
    // off work in progress does the same and adds its own signals.
    virtual BOOL RequestStop();
    // Clears the stop flag and resets m_hStopEvent; signals added by a
    // derived class are re-armed in its OnThreadStart.
    virtual BOOL ClearStopRequest();
    // Creates m_hStopEvent (manual-reset) and m_hStartedEvent (auto-reset).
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
    // handler's FALSE ends the loop.
    virtual void ProcessRequests();
    // Safe from any thread while others set or clear the flag.
    bool IsStopRequested();

    HANDLE m_hThread = nullptr;
    CThreadPoolQueue* m_pQueue = nullptr;
    // The two flags are read and written only by interlocked calls.
    volatile LONG m_bStopRequested = 0;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hStartedEvent = nullptr;
    volatile LONG m_bStartOK = 0;
    int m_nThreadPriority = THREAD_PRIORITY_NORMAL;
    UINT m_nStackSize = 0;
    int m_nThreadIndex = -1;
};
