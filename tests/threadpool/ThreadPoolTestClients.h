// A worker client and queue wrappers that record what the pool makes them do.
#pragma once

#include <atomic>

#include "ThreadPoolTestSupport.h"
#include "threadpool/CThreadPoolClient.h"

// One piece of work; the client does what m_eAction says.
struct CTestJob {
    enum class EAction {
        Serve,           // return TRUE at once
        EndThread,       // return FALSE
        BlockUntilStop,  // wait for the client's stop event, then for m_hGate if set
        BlockUntilGate,  // wait for m_hGate only
    };
    explicit CTestJob(EAction eAction = EAction::Serve) : m_eAction(eAction) {}

    EAction m_eAction;
    HANDLE m_hGate = nullptr;
    std::atomic<int> m_nHandledBy{-1};
    CTestHandle m_hDone{NewEvent(TRUE)};
};

// What every client and queue of one test reports; reset by each fixture.
struct CPoolRecord {
    static void Reset() {
        s_nFailStartIndex = -1;
        s_nStarts = 0;
        s_nExits = 0;
        s_nClosesPosted = 0;
        s_nClosesTaken = 0;
    }
    static inline int s_nFailStartIndex = -1;
    static inline std::atomic<int> s_nStarts{0};
    static inline std::atomic<int> s_nExits{0};
    static inline std::atomic<int> s_nClosesPosted{0};
    static inline std::atomic<int> s_nClosesTaken{0};
    // Released once per handled job, for tests that count them.
    static inline HANDLE s_hHandled = nullptr;
    // Released once per job entered, whatever its action.
    static inline HANDLE s_hEntered = nullptr;
    // Released each time a worker starts to wait for a request.
    static inline HANDLE s_hWaiting = nullptr;
};

constexpr DWORD TEST_CLIENT_EXIT_CODE = 42;
// The last error a failing start-up hook leaves.
constexpr DWORD TEST_START_ERROR = ERROR_NOT_ENOUGH_MEMORY;

class CTestClient : public CThreadPoolClient {
  public:
    using CThreadPoolClient::CThreadPoolClient;
    using CThreadPoolClient::GetStopEvent;
    using CThreadPoolClient::GetThreadIndex;

    BOOL OnThreadStart() override {
        m_nStarts.fetch_add(1);
        CPoolRecord::s_nStarts.fetch_add(1);
        m_bStopFlagAtStart = IsStopRequested() ? 1 : 0;
        m_bStopEventAtStart = WaitForSingleObject(GetStopEvent(), 0) == WAIT_OBJECT_0;
        if (GetThreadIndex() == CPoolRecord::s_nFailStartIndex) {
            SetLastError(TEST_START_ERROR);
            return FALSE;
        }
        return TRUE;
    }

    DWORD OnThreadExit() override {
        m_nExits.fetch_add(1);
        CPoolRecord::s_nExits.fetch_add(1);
        return TEST_CLIENT_EXIT_CODE;
    }

    BOOL HandleRequest(const CThreadPoolRequest& request) override {
        auto* pJob = static_cast<CTestJob*>(TargetOf(request));
        pJob->m_nHandledBy = GetThreadIndex();
        m_nHandled.fetch_add(1);
        if (CPoolRecord::s_hEntered != nullptr) {
            ReleaseSemaphore(CPoolRecord::s_hEntered, 1, nullptr);
        }
        const bool bBlocks = pJob->m_eAction == CTestJob::EAction::BlockUntilStop ||
                             pJob->m_eAction == CTestJob::EAction::BlockUntilGate;
        if (pJob->m_eAction == CTestJob::EAction::BlockUntilStop) {
            WaitForSingleObject(GetStopEvent(), SOON_MS);
        }
        if (bBlocks && pJob->m_hGate != nullptr) {
            WaitForSingleObject(pJob->m_hGate, SOON_MS);
        }
        const BOOL bContinue = pJob->m_eAction != CTestJob::EAction::EndThread;
        if (CPoolRecord::s_hHandled != nullptr) {
            ReleaseSemaphore(CPoolRecord::s_hHandled, 1, nullptr);
        }
        SetEvent(pJob->m_hDone);  // last touch: the job's owner may free it now
        return bContinue;
    }

    std::atomic<int> m_nStarts{0};
    std::atomic<int> m_nExits{0};
    std::atomic<int> m_nHandled{0};
    std::atomic<LONG> m_bStopFlagAtStart{-1};
    std::atomic<bool> m_bStopEventAtStart{true};
};

// Counts the close requests that go through the queue. Only the workers'
// own takes count (they wait without time-out), not the pool's clean-up.
template <class TBase>
class CRecordingQueue : public TBase {
  public:
    BOOL PostRequest(CThreadPoolRequest request, DWORD dwMilliseconds, BOOL bLock,
                     HANDLE hAbortEvent = nullptr) override {
        const bool bClose = request.m_dwKind == THREADPOOL_CLOSE_REQUEST;
        const BOOL bResult =
            TBase::PostRequest(std::move(request), dwMilliseconds, bLock, hAbortEvent);
        if (bResult && bClose) {
            CPoolRecord::s_nClosesPosted.fetch_add(1);
            if (s_hClosePosted != nullptr) {
                SetEvent(s_hClosePosted);
            }
        }
        return bResult;
    }

    BOOL GetRequest(CThreadPoolRequest& request, int nThreadIndex, DWORD dwMilliseconds,
                    BOOL bLock) override {
        const bool bWorker = dwMilliseconds == INFINITE;
        if (bWorker && CPoolRecord::s_hWaiting != nullptr) {
            ReleaseSemaphore(CPoolRecord::s_hWaiting, 1, nullptr);
        }
        const BOOL bResult = TBase::GetRequest(request, nThreadIndex, dwMilliseconds, bLock);
        if (bResult && bWorker && request.m_dwKind == THREADPOOL_CLOSE_REQUEST) {
            CPoolRecord::s_nClosesTaken.fetch_add(1);
        }
        return bResult;
    }

    // Set when a close request has been queued.
    static inline HANDLE s_hClosePosted = nullptr;
};
