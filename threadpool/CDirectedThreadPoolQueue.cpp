#include "threadpool/CDirectedThreadPoolQueue.h"

#include <utility>

#include "net/sync/CSingleLock.h"

CDirectedThreadPoolQueue::CDirectedThreadPoolQueue() = default;

CDirectedThreadPoolQueue::~CDirectedThreadPoolQueue() {
    // The call resolves to this class's Close, since a derived part is already gone by now.
    Close();
}

BOOL CDirectedThreadPoolQueue::Create(int nSize) {
    Close();
    if (!CreateSemaphores(nSize)) {
        // Closing the handles made so far may overwrite the last error, so it is kept across the
        // clean-up.
        const DWORD dwError = GetLastError();
        Close();
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

// A failure part-way returns with the handles made so far in the members, where Create's call of
// Close finds them. Each kind has its own room of nSize: with nSize 4, posting can fill the list
// with 4 undirected requests and 4 for each of 4 workers, 20 in all.
BOOL CDirectedThreadPoolQueue::CreateSemaphores(int nSize) {
    m_hFreeSlots = CreateSemaphoreA(nullptr, nSize, nSize, nullptr);
    if (m_hFreeSlots == nullptr) {
        return FALSE;
    }
    m_ThreadFreeSlots.reserve(nSize);
    for (int i = 0; i < nSize; ++i) {
        HANDLE hSemaphore = CreateSemaphoreA(nullptr, nSize, nSize, nullptr);
        if (hSemaphore == nullptr) {
            return FALSE;
        }
        m_ThreadFreeSlots.push_back(hSemaphore);
    }
    m_hUndirectedReady = CreateSemaphoreA(nullptr, 0, nSize, nullptr);
    if (m_hUndirectedReady == nullptr) {
        return FALSE;
    }
    m_ThreadReady.reserve(nSize);
    for (int i = 0; i < nSize; ++i) {
        HANDLE hSemaphore = CreateSemaphoreA(nullptr, 0, nSize, nullptr);
        if (hSemaphore == nullptr) {
            return FALSE;
        }
        m_ThreadReady.push_back(hSemaphore);
    }
    return TRUE;
}

BOOL CDirectedThreadPoolQueue::PostRequest(CThreadPoolRequest request, DWORD dwMilliseconds,
                                           BOOL bLock, HANDLE hAbortEvent) {
    HANDLE hRoom = request.m_bDirected ? m_ThreadFreeSlots[request.m_nThreadIndex] : m_hFreeSlots;
    if (!WaitForRoom(hRoom, dwMilliseconds, hAbortEvent)) {
        return FALSE;
    }
    return AddRequest(std::move(request), bLock);
}

BOOL CDirectedThreadPoolQueue::WaitForRoom(HANDLE hRoom, DWORD dwMilliseconds, HANDLE hAbortEvent) {
    // A null handle in a wait set would fail the whole wait, so without an abort event only the
    // room is waited for.
    if (hAbortEvent == nullptr) {
        return WaitForSingleObject(hRoom, dwMilliseconds) == WAIT_OBJECT_0;
    }
    // Room comes first in the wait set, so room that is there wins over an abort.
    const HANDLE handles[2] = {hRoom, hAbortEvent};
    // A successful wait has already taken one unit of room; the GetRequest that removes the
    // request gives it back.
    const DWORD dwResult = WaitForMultipleObjects(2, handles, FALSE, dwMilliseconds);
    if (dwResult == WAIT_OBJECT_0 + 1) {
        SetLastError(ERROR_OPERATION_ABORTED);
    }
    return dwResult == WAIT_OBJECT_0;
}

BOOL CDirectedThreadPoolQueue::AddRequest(CThreadPoolRequest request, BOOL bLock) {
    CSingleLock lock(&m_Lock, bLock);
    HANDLE hReady =
        request.m_bDirected ? m_ThreadReady[request.m_nThreadIndex] : m_hUndirectedReady;
    m_Requests.push_back(std::move(request));
    // The entry goes in before the semaphore is raised, so a woken worker finds it. The release
    // fails when nSize units are already ready; the new entry is still the last one under the
    // lock, so pop_back removes just that.
    if (!ReleaseSemaphore(hReady, 1, nullptr)) {
        m_Requests.pop_back();
        return FALSE;
    }
    return TRUE;
}

BOOL CDirectedThreadPoolQueue::GetRequest(CThreadPoolRequest& request, int nThreadIndex,
                                          DWORD dwMilliseconds, BOOL bLock) {
    // With both semaphores signalled the wait reports the lower index and takes a unit from that
    // one only. With one directed and two undirected requests queued, the worker gets the directed
    // one and the undirected count stays at 2.
    const HANDLE handles[2] = {m_ThreadReady[nThreadIndex], m_hUndirectedReady};
    const DWORD dwResult = WaitForMultipleObjects(2, handles, FALSE, dwMilliseconds);
    if (dwResult != WAIT_OBJECT_0 && dwResult != WAIT_OBJECT_0 + 1) {
        return FALSE;
    }
    const bool bDirected = dwResult == WAIT_OBJECT_0;

    CSingleLock lock(&m_Lock, bLock);
    // The search must be for the kind whose semaphore was taken, or the counts would drift from
    // the list. Taking the first match keeps requests of a kind in posting order.
    const int nPosition = bDirected ? FindDirectedRequest(nThreadIndex) : FindUndirectedRequest();
    if (nPosition == -1) {
        return FALSE;
    }
    request = std::move(m_Requests[nPosition]);
    m_Requests.erase(m_Requests.begin() + nPosition);
    ReleaseSemaphore(bDirected ? m_ThreadFreeSlots[nThreadIndex] : m_hFreeSlots, 1, nullptr);
    return TRUE;
}

BOOL CDirectedThreadPoolQueue::IsCreated() {
    // This handle is the first one created, and Close resets it after any failure, so it alone
    // tells whether the queue stands.
    return m_hFreeSlots != nullptr;
}

BOOL CDirectedThreadPoolQueue::SupportsDirectedRequests() {
    return TRUE;
}

BOOL CDirectedThreadPoolQueue::Close() {
    CSingleLock lock(&m_Lock, TRUE);
    // Payload destructors run here with the lock held.
    m_Requests.clear();
    if (m_hFreeSlots != nullptr) {
        CloseHandle(m_hFreeSlots);
        m_hFreeSlots = nullptr;
    }
    CloseHandles(m_ThreadFreeSlots);
    if (m_hUndirectedReady != nullptr) {
        CloseHandle(m_hUndirectedReady);
        m_hUndirectedReady = nullptr;
    }
    CloseHandles(m_ThreadReady);
    return TRUE;
}

// A worker that left through its stop flag while busy leaves the close
// request addressed to it queued; its new thread must not end on it. Only
// the pool addresses requests to a worker, and only with close requests.
// With the worker's thread gone nobody else takes them, so each found entry
// is the one that the worker's own semaphore counts.
void CDirectedThreadPoolQueue::DiscardDirectedRequests(int nThreadIndex) {
    CSingleLock lock(&m_Lock, TRUE);
    CThreadPoolRequest request;
    // The search guards the call: with no directed entry left, GetRequest would fall through to
    // the undirected semaphore and drop another worker's job. The lock is already held, hence
    // FALSE, and each pass also returns the worker's room.
    while (FindDirectedRequest(nThreadIndex) != -1 && GetRequest(request, nThreadIndex, 0, FALSE)) {
    }
}

void CDirectedThreadPoolQueue::CloseHandles(std::vector<HANDLE>& handles) {
    for (HANDLE hHandle : handles) {
        CloseHandle(hHandle);
    }
    handles.clear();
}

// For a list of undirected, to 2, to 1, to 2, worker 2 gets position 1. The position holds only
// until the list changes.
int CDirectedThreadPoolQueue::FindDirectedRequest(int nThreadIndex) {
    for (size_t i = 0; i < m_Requests.size(); ++i) {
        if (m_Requests[i].m_bDirected && m_Requests[i].m_nThreadIndex == nThreadIndex) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int CDirectedThreadPoolQueue::FindUndirectedRequest() {
    for (size_t i = 0; i < m_Requests.size(); ++i) {
        if (!m_Requests[i].m_bDirected) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
