// The request queue on a completion port that is tied to no file: a
// first-in first-out queue of packets that any worker may take. Its room is
// unlimited, so posting never waits, and it can't address a request to one
// worker. A request travels as one packet: its kind in the byte count, its
// payload in the overlapped pointer, key 0. The port holds the payloads of
// the queued packets, which closing the queue frees.
#pragma once

#include "net/Platform.h"
#include "threadpool/CThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

class CIOCPThreadPoolQueue : public CThreadPoolQueue {
  public:
    CIOCPThreadPoolQueue();
    ~CIOCPThreadPoolQueue() override;

    // nSize is the port's concurrency value; 0 is allowed.
    BOOL Create(int nSize) override;
    // Refuses directed requests; never waits, so hAbortEvent is not used.
    BOOL PostRequest(CThreadPoolRequest request, DWORD dwMilliseconds, BOOL bLock,
                     HANDLE hAbortEvent = nullptr) override;
    BOOL AddRequest(CThreadPoolRequest request, BOOL bLock) override;
    // A taken request is always undirected, with index -1.
    BOOL GetRequest(CThreadPoolRequest& request, int nThreadIndex, DWORD dwMilliseconds,
                    BOOL bLock) override;
    BOOL IsCreated() override;
    BOOL SupportsDirectedRequests() override;
    // Frees the payloads of the packets still queued and closes the port.
    BOOL Close() override;

  protected:
    HANDLE m_hPort = nullptr;

  private:
    void FreeQueuedPayloads();
};
