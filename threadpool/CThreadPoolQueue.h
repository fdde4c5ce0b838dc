// The request queue interface that the pool and its workers program against.
// The base only supplies defaults: every operation fails.
#pragma once

#include "net/Platform.h"
#include "threadpool/CThreadPoolRequest.h"

class CThreadPoolQueue {
  public:
    CThreadPoolQueue() = default;
    virtual ~CThreadPoolQueue();
    CThreadPoolQueue(const CThreadPoolQueue&) = delete;
    CThreadPoolQueue& operator=(const CThreadPoolQueue&) = delete;

    // Builds the queue for nSize workers, releasing what an earlier Create built.
    virtual BOOL Create(int nSize);
    // Queues request, first waiting up to dwMilliseconds for room on a queue
    // whose room is limited. A signalled hAbortEvent also ends that wait
    // (consuming an auto-reset signal): the result is then FALSE with last
    // error ERROR_OPERATION_ABORTED and nothing is queued. Room that is there
    // already wins over the abort. A request not queued is freed, payload
    // and all.
    virtual BOOL PostRequest(CThreadPoolRequest request, DWORD dwMilliseconds, BOOL bLock,
                             HANDLE hAbortEvent = nullptr);
    // Queues request without waiting for room.
    virtual BOOL AddRequest(CThreadPoolRequest request, BOOL bLock);
    // Waits up to dwMilliseconds for a request that worker nThreadIndex may
    // take and moves it into request; on failure request is left as it was.
    virtual BOOL GetRequest(CThreadPoolRequest& request, int nThreadIndex, DWORD dwMilliseconds,
                            BOOL bLock);
    virtual BOOL IsCreated();
    virtual BOOL SupportsDirectedRequests();
    // Releases what Create built and frees what is queued, payloads and all.
    // Nobody may take requests meanwhile.
    virtual BOOL Close();
    // Drops the requests addressed to worker nThreadIndex, whose thread has
    // ended; a queue without directed requests holds none.
    virtual void DiscardDirectedRequests(int nThreadIndex);
};
