/*
 * Gives a queue class its fallback for whatever it does not override: the BOOL calls return FALSE
 * at once, without waiting or setting a last error.
 */
#include "threadpool/CThreadPoolQueue.h"

CThreadPoolQueue::~CThreadPoolQueue() = default;

BOOL CThreadPoolQueue::Create(int /*nSize*/) {
    return FALSE;
}

BOOL CThreadPoolQueue::PostRequest(CThreadPoolRequest /*request*/, DWORD /*dwMilliseconds*/,
                                   BOOL /*bLock*/, HANDLE /*hAbortEvent*/) {
    return FALSE;
}

BOOL CThreadPoolQueue::AddRequest(CThreadPoolRequest /*request*/, BOOL /*bLock*/) {
    return FALSE;
}

BOOL CThreadPoolQueue::GetRequest(CThreadPoolRequest& /*request*/, int /*nThreadIndex*/,
                                  DWORD /*dwMilliseconds*/, BOOL /*bLock*/) {
    return FALSE;
}

BOOL CThreadPoolQueue::IsCreated() {
    return FALSE;
}

BOOL CThreadPoolQueue::SupportsDirectedRequests() {
    return FALSE;
}

BOOL CThreadPoolQueue::Close() {
    return FALSE;
}

// Empty rather than failing: a queue that can't address a worker, like the completion port one,
// keeps this version.
void CThreadPoolQueue::DiscardDirectedRequests(int /*nThreadIndex*/) {}
