// A bounded request queue that can address a request to one chosen worker.
// All pending requests sit in one list, oldest first, under a recursive lock;
// semaphores count room and readiness, one pair for undirected requests and
// one pair per worker for requests directed to it. Waits for room and for
// work are made outside the lock.
//
// Worker indices run from 0 to nSize - 1; indices and state are not checked,
// so a pool on this queue needs a queue size of at least its worker count.
#pragma once

#include <vector>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "threadpool/CThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

class CDirectedThreadPoolQueue : public CThreadPoolQueue {
  public:
    CDirectedThreadPoolQueue();
    ~CDirectedThreadPoolQueue() override;

    BOOL Create(int nSize) override;
    BOOL PostRequest(CThreadPoolRequest request, DWORD dwMilliseconds, BOOL bLock,
                     HANDLE hAbortEvent = nullptr) override;
    BOOL AddRequest(CThreadPoolRequest request, BOOL bLock) override;
    // A request directed to nThreadIndex is always taken before an undirected one.
    BOOL GetRequest(CThreadPoolRequest& request, int nThreadIndex, DWORD dwMilliseconds,
                    BOOL bLock) override;
    BOOL IsCreated() override;
    BOOL SupportsDirectedRequests() override;
    // Frees what is queued, payloads and all, and closes every handle.
    BOOL Close() override;
    void DiscardDirectedRequests(int nThreadIndex) override;

    // Positions in m_Requests, or -1; the caller holds the lock.
    virtual int FindDirectedRequest(int nThreadIndex);
    virtual int FindUndirectedRequest();

  protected:
    HANDLE m_hFreeSlots = nullptr;        // room for undirected requests
    HANDLE m_hUndirectedReady = nullptr;  // queued undirected requests
    CCriticalSection m_Lock;
    std::vector<CThreadPoolRequest> m_Requests;  // oldest first
    std::vector<HANDLE> m_ThreadFreeSlots;       // room per worker
    std::vector<HANDLE> m_ThreadReady;           // queued requests per worker

  private:
    BOOL CreateSemaphores(int nSize);
    static void CloseHandles(std::vector<HANDLE>& handles);
    BOOL WaitForRoom(HANDLE hRoom, DWORD dwMilliseconds, HANDLE hAbortEvent);
};
