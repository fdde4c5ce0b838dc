// Small helpers shared by the thread pool tests.
#pragma once

#include "tests/CStopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "net/Platform.h"
#include "net/sync/CSingleLock.h"
#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr DWORD SOON_MS = 10000;
// Long enough for a blocked call to show it is still blocked.
constexpr DWORD BRIEF_MS = 150;

// A payload that names what it stands for, a job or a number of the test's
// own, and counts its destructions, as a connection record closes its socket.
class CTestPayload : public CThreadPoolPayload {
  public:
    explicit CTestPayload(void* pTarget) : m_pTarget(pTarget) {}
    ~CTestPayload() override { s_nDestroyed.fetch_add(1); }

    void* m_pTarget;
    static inline std::atomic<int> s_nDestroyed{0};
};

// A request of the kind, with a payload naming pTarget unless that is null.
inline CThreadPoolRequest MakeRequest(DWORD dwKind, void* pTarget = nullptr, int nDirectedTo = -1) {
    CThreadPoolRequest request;
    request.m_dwKind = dwKind;
    if (pTarget != nullptr) {
        request.m_pData = std::make_unique<CTestPayload>(pTarget);
    }
    if (nDirectedTo >= 0) {
        request.m_bDirected = TRUE;
        request.m_nThreadIndex = nDirectedTo;
    }
    return request;
}

// What the request's payload names; null without a payload.
inline void* TargetOf(const CThreadPoolRequest& request) {
    const auto* pPayload = static_cast<const CTestPayload*>(request.m_pData.get());
    return pPayload == nullptr ? nullptr : pPayload->m_pTarget;
}

// An owned kernel handle for the tests' own events and threads.
class CTestHandle {
  public:
    explicit CTestHandle(HANDLE hHandle = nullptr) : m_hHandle(hHandle) {}
    ~CTestHandle() {
        if (m_hHandle != nullptr) {
            CloseHandle(m_hHandle);
        }
    }
    CTestHandle(const CTestHandle&) = delete;
    CTestHandle& operator=(const CTestHandle&) = delete;
    operator HANDLE() const { return m_hHandle; }

  private:
    HANDLE m_hHandle;
};

inline HANDLE NewEvent(BOOL bManualReset) {
    return CreateEventA(nullptr, bManualReset, FALSE, nullptr);
}

// The directed queue with a count of the requests it holds, and its lock for
// calls made under the caller's lock.
class CCountingDirectedQueue : public CDirectedThreadPoolQueue {
  public:
    int PendingCount() {
        CSingleLock lock(&m_Lock, TRUE);
        return static_cast<int>(m_Requests.size());
    }
    CCriticalSection& Lock() { return m_Lock; }
};
