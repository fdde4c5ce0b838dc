// Small helpers shared by the thread pool tests.
#pragma once

#include "tests/CStopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "net/CSingleLock.h"
#include "net/Platform.h"
#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr DWORD SOON_MS = 10000;
// Long enough for a blocked call to show it is still blocked.
constexpr DWORD BRIEF_MS = 150;

inline CThreadPoolRequest MakeRequest(DWORD dwKind, void* pData = nullptr, int nDirectedTo = -1) {
    CThreadPoolRequest request;
    request.m_dwKind = dwKind;
    request.m_pData = pData;
    if (nDirectedTo >= 0) {
        request.m_bDirected = TRUE;
        request.m_nThreadIndex = nDirectedTo;
    }
    return request;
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

// Counts its own destructions, standing in for a connection record.
struct CTestRecord {
    explicit CTestRecord(int nId) : m_nId(nId) {}
    ~CTestRecord() { s_nDestroyed.fetch_add(1); }
    int m_nId;
    static inline std::atomic<int> s_nDestroyed{0};
};

// The directed queue with a count of the requests it holds.
class CCountingDirectedQueue : public CDirectedThreadPoolQueue {
  public:
    int PendingCount() {
        CSingleLock lock(&GetLock(), TRUE);
        return static_cast<int>(m_Requests.size());
    }
};
