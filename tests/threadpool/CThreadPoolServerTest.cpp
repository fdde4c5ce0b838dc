#include "threadpool/CThreadPoolServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "ThreadPoolTestClients.h"
#include "ThreadPoolTestSupport.h"
#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CIOCPThreadPoolQueue.h"

namespace {

using CDirectedQueue = CRecordingQueue<CCountingDirectedQueue>;
using CIOCPQueue = CRecordingQueue<CIOCPThreadPoolQueue>;

// Opens the pool's state to the tests and records each recycling.
template <class TQueue>
class CTestPool : public CThreadPoolServer<CTestClient, TQueue> {
    using CBase = CThreadPoolServer<CTestClient, TQueue>;

  public:
    BOOL RecycleNextWorker() override {
        {
            std::lock_guard lock(m_RecycledMutex);
            m_Recycled.push_back(this->m_nNextRecycleIndex);
        }
        const BOOL bResult = CBase::RecycleNextWorker();
        if (m_hRecycled != nullptr) {
            ReleaseSemaphore(m_hRecycled, 1, nullptr);
        }
        return bResult;
    }

    std::vector<int> Recycled() {
        std::lock_guard lock(m_RecycledMutex);
        return m_Recycled;
    }
    int WorkerCount() const { return static_cast<int>(this->m_Clients.size()); }

    using CBase::m_bLifetimeEnabled;
    using CBase::m_dwLifetimeMinutes;
    using CBase::m_hMonitorStopEvent;
    using CBase::m_hMonitorThread;
    using CBase::m_nNextRecycleIndex;

    HANDLE m_hRecycled = nullptr;

  private:
    std::mutex m_RecycledMutex;
    std::vector<int> m_Recycled;
};

using CDirectedPool = CTestPool<CDirectedQueue>;
using CIOCPPool = CTestPool<CIOCPQueue>;

class CThreadPoolServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CPoolRecord::Reset();
        CPoolRecord::s_hHandled = m_hHandled;
        CPoolRecord::s_hEntered = m_hEntered;
        CPoolRecord::s_hWaiting = m_hWaiting;
        CDirectedQueue::s_hClosePosted = nullptr;
        CRecordingQueue<CIOCPThreadPoolQueue>::s_hClosePosted = nullptr;
    }
    void TearDown() override {
        CPoolRecord::s_hHandled = nullptr;
        CPoolRecord::s_hEntered = nullptr;
        CPoolRecord::s_hWaiting = nullptr;
    }

    // Waits for n releases of a counting semaphore, each within the bound.
    static bool WaitCount(HANDLE hSemaphore, int n) {
        for (int i = 0; i < n; ++i) {
            if (WaitForSingleObject(hSemaphore, SOON_MS) != WAIT_OBJECT_0) {
                return false;
            }
        }
        return true;
    }

    template <class TPool>
    static void PostJob(TPool& pool, CTestJob* pJob, int nDirectedTo = -1) {
        ASSERT_TRUE(pool.GetQueue()->PostRequest(
            MakeRequest(THREADPOOL_WORK_REQUEST, pJob, nDirectedTo), INFINITE, TRUE));
    }

    static bool HasEnded(HANDLE hThread, DWORD dwMilliseconds) {
        return WaitForSingleObject(hThread, dwMilliseconds) == WAIT_OBJECT_0;
    }

    CTestHandle m_hHandled{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
    CTestHandle m_hEntered{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
    CTestHandle m_hWaiting{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
};

TEST_F(CThreadPoolServerTest, StartWithoutWorkersOnTheCompletionPortQueue) {
    CIOCPPool pool;
    ASSERT_TRUE(pool.Start(0, 0, FALSE, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_EQ(pool.WorkerCount(), 0);
    ASSERT_NE(pool.GetQueue(), nullptr);
    EXPECT_TRUE(pool.GetQueue()->IsCreated());
    const CStopwatch watch;
    EXPECT_FALSE(pool.WaitForWorkersStarted());
    EXPECT_LT(watch.ElapsedMs(), 1000);
    pool.Stop();
    EXPECT_EQ(pool.GetQueue(), nullptr);
}

TEST_F(CThreadPoolServerTest, StartFailsWhenTheDirectedQueueCantBeCreated) {
    CDirectedPool pool;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(pool.Start(2, 0, FALSE, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pool.WorkerCount(), 0);
    ASSERT_NE(pool.GetQueue(), nullptr);
    EXPECT_FALSE(pool.GetQueue()->IsCreated());
    pool.Stop();
    EXPECT_EQ(pool.GetQueue(), nullptr);
}

TEST_F(CThreadPoolServerTest, ClientsGetTheirQueueIndexPriorityAndStackSize) {
    constexpr UINT STACK_SIZE = 512 * 1024;
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(3, 3, FALSE, THREAD_PRIORITY_BELOW_NORMAL, STACK_SIZE));
    for (int i = 0; i < 3; ++i) {
        CTestClient* pClient = pool.GetClient(i);
        EXPECT_EQ(pClient->m_pQueue, pool.GetQueue());
        EXPECT_EQ(pClient->m_nThreadIndex, i);
        EXPECT_EQ(pClient->m_nThreadPriority, THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(pClient->m_nStackSize, STACK_SIZE);
        EXPECT_NE(pClient->m_hThread, nullptr);
    }
    EXPECT_TRUE(pool.WaitForWorkersStarted());
}

TEST_F(CThreadPoolServerTest, SuspendedWorkersRunOnlyOnceResumed) {
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(2, 2, TRUE, THREAD_PRIORITY_NORMAL, 0));
    CTestJob job;
    PostJob(pool, &job);
    EXPECT_EQ(WaitForSingleObject(job.m_hDone, BRIEF_MS), WAIT_TIMEOUT);
    EXPECT_EQ(CPoolRecord::s_nStarts.load(), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(ResumeThread(pool.GetClient(i)->m_hThread), static_cast<DWORD>(-1));
    }
    EXPECT_TRUE(pool.WaitForWorkersStarted());
    EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
}

TEST_F(CThreadPoolServerTest, StopEndsWorkersThatWereNeverResumed) {
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(3, 3, TRUE, THREAD_PRIORITY_NORMAL, 0));
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 3);
    EXPECT_EQ(pool.WorkerCount(), 0);
}

TEST_F(CThreadPoolServerTest, StartOnARunningPoolStopsItFirst) {
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(2, 2, FALSE, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.Start(3, 3, FALSE, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 2);
    EXPECT_EQ(pool.WorkerCount(), 3);
    EXPECT_TRUE(pool.WaitForWorkersStarted());
}

TEST_F(CThreadPoolServerTest, StopOnAStoppedPoolOnlyClearsTheLifetimeSettings) {
    CDirectedPool pool;
    pool.m_bLifetimeEnabled = TRUE;
    pool.m_dwLifetimeMinutes = 10;
    pool.Stop();
    EXPECT_EQ(pool.m_bLifetimeEnabled, FALSE);
    EXPECT_EQ(pool.m_dwLifetimeMinutes, 0u);
    EXPECT_EQ(pool.GetQueue(), nullptr);
    ASSERT_TRUE(pool.Start(1, 1, FALSE, THREAD_PRIORITY_NORMAL, 0));
    pool.Stop();
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 1);
}

TEST_F(CThreadPoolServerTest, IdleWorkersEndThroughTheirCloseRequests) {
    struct SCase {
        const char* pszName;
        bool bDirected;
    };
    for (const SCase& testCase : {SCase{"directed", true}, SCase{"completion port", false}}) {
        SCOPED_TRACE(testCase.pszName);
        CPoolRecord::Reset();
        CDirectedPool directed;
        CIOCPPool iocp;
        const BOOL bStarted =
            testCase.bDirected ? directed.Start(4, 4, FALSE, 0, 0) : iocp.Start(4, 4, FALSE, 0, 0);
        ASSERT_TRUE(bStarted);
        ASSERT_TRUE(testCase.bDirected ? directed.WaitForWorkersStarted()
                                       : iocp.WaitForWorkersStarted());
        ASSERT_TRUE(WaitCount(m_hWaiting, 4));
        if (testCase.bDirected) {
            directed.Stop();
        } else {
            iocp.Stop();
        }
        EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 4);
        EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 4);
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 4);
    }
}

TEST_F(CThreadPoolServerTest, BusyWorkersEndThroughTheirStopFlag) {
    struct SCase {
        const char* pszName;
        bool bDirected;
    };
    for (const SCase& testCase : {SCase{"directed", true}, SCase{"completion port", false}}) {
        SCOPED_TRACE(testCase.pszName);
        CPoolRecord::Reset();
        CDirectedPool directed;
        CIOCPPool iocp;
        std::vector<std::unique_ptr<CTestJob>> jobs;
        for (int i = 0; i < 3; ++i) {
            jobs.push_back(std::make_unique<CTestJob>(CTestJob::EAction::BlockUntilStop));
        }
        if (testCase.bDirected) {
            ASSERT_TRUE(directed.Start(3, 3, FALSE, 0, 0));
            for (auto& pJob : jobs) {
                PostJob(directed, pJob.get());
            }
        } else {
            ASSERT_TRUE(iocp.Start(3, 3, FALSE, 0, 0));
            for (auto& pJob : jobs) {
                PostJob(iocp, pJob.get());
            }
        }
        ASSERT_TRUE(WaitCount(m_hEntered, 3));
        if (testCase.bDirected) {
            directed.Stop();
        } else {
            iocp.Stop();
        }
        EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 3);
        EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 0);
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 3);
        for (auto& pJob : jobs) {
            EXPECT_EQ(WaitForSingleObject(pJob->m_hDone, 0), WAIT_OBJECT_0);
        }
    }
}

TEST_F(CThreadPoolServerTest, FailedStartHookIsReportedAndEndsThatWorker) {
    CPoolRecord::s_nFailStartIndex = 1;
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(3, 3, FALSE, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_FALSE(pool.WaitForWorkersStarted());
    EXPECT_TRUE(HasEnded(pool.GetClient(1)->m_hThread, SOON_MS));
    EXPECT_EQ(StartOK(*pool.GetClient(1)), 0);
    CTestJob job;
    PostJob(pool, &job, 2);
    EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
    EXPECT_FALSE(HasEnded(pool.GetClient(0)->m_hThread, 0));
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 3);
}

TEST_F(CThreadPoolServerTest, HundredWorkersAreWaitedForInTwoGroups) {
    // A failing start in either group, or none.
    for (int nFailIndex : {-1, 10, 80, 99}) {
        SCOPED_TRACE(nFailIndex);
        CPoolRecord::Reset();
        CPoolRecord::s_nFailStartIndex = nFailIndex;
        CDirectedPool pool;
        ASSERT_TRUE(pool.Start(100, 100, FALSE, THREAD_PRIORITY_NORMAL, 0));
        EXPECT_EQ(pool.WaitForWorkersStarted(), nFailIndex == -1 ? TRUE : FALSE);
        pool.Stop();
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 100);
        EXPECT_EQ(CPoolRecord::s_nStarts.load(), 100);
    }
}

TEST_F(CThreadPoolServerTest, BaseClientThreadEndsOnFirstWorkWithExitCodeOne) {
    CThreadPoolServer<CThreadPoolClient, CDirectedThreadPoolQueue> pool;
    ASSERT_TRUE(pool.Start(1, 1, FALSE, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.WaitForWorkersStarted());
    ASSERT_TRUE(pool.GetQueue()->PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), INFINITE, TRUE));
    ASSERT_TRUE(HasEnded(pool.GetClient(0)->m_hThread, SOON_MS));
    DWORD dwExitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(pool.GetClient(0)->m_hThread, &dwExitCode));
    EXPECT_EQ(dwExitCode, 1u);
    pool.Stop();
}

// The sizes users configure: every worker starts, the pool serves, all stop.
class CThreadPoolSizeTest : public CThreadPoolServerTest,
                            public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(CThreadPoolSizeTest, StartServeStop) {
    const auto [nWorkers, bDirected] = GetParam();
    const int nJobs = 2 * nWorkers;
    std::vector<std::unique_ptr<CTestJob>> jobs;
    for (int i = 0; i < nJobs; ++i) {
        jobs.push_back(std::make_unique<CTestJob>());
    }
    CDirectedPool directed;
    CIOCPPool iocp;
    if (bDirected) {
        ASSERT_TRUE(directed.Start(nWorkers, nWorkers, FALSE, THREAD_PRIORITY_NORMAL, 0));
        ASSERT_TRUE(directed.WaitForWorkersStarted());
        for (auto& pJob : jobs) {
            PostJob(directed, pJob.get());
        }
    } else {
        ASSERT_TRUE(iocp.Start(nWorkers, nWorkers, FALSE, THREAD_PRIORITY_NORMAL, 0));
        ASSERT_TRUE(iocp.WaitForWorkersStarted());
        for (auto& pJob : jobs) {
            PostJob(iocp, pJob.get());
        }
    }
    EXPECT_TRUE(WaitCount(m_hHandled, nJobs));
    // Every worker is back waiting for a request before the pool stops.
    EXPECT_TRUE(WaitCount(m_hWaiting, nWorkers + nJobs));
    if (bDirected) {
        directed.Stop();
    } else {
        iocp.Stop();
    }
    EXPECT_EQ(CPoolRecord::s_nExits.load(), nWorkers);
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), nWorkers);
    for (auto& pJob : jobs) {
        EXPECT_GE(pJob->m_nHandledBy.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CThreadPoolSizeTest,
                         ::testing::Combine(::testing::Values(1, 20, 100, 1000), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Directed" : "CompletionPort");
                         });

class CThreadPoolRecycleTest : public CThreadPoolServerTest {
  protected:
    void SetUp() override {
        CThreadPoolServerTest::SetUp();
        ASSERT_TRUE(m_Pool.Start(WORKERS, WORKERS, FALSE, THREAD_PRIORITY_BELOW_NORMAL, 0));
        ASSERT_TRUE(m_Pool.WaitForWorkersStarted());
        ASSERT_TRUE(WaitCount(m_hWaiting, WORKERS));
    }
    // The workers still read the shared record until they have ended.
    void TearDown() override {
        m_Pool.Stop();
        CThreadPoolServerTest::TearDown();
    }

    // The worker's current thread serves a job addressed to it.
    void ExpectServes(int nIndex) {
        CTestJob job;
        PostJob(m_Pool, &job, nIndex);
        EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(job.m_nHandledBy.load(), nIndex);
    }

    // The worker's new thread has run its start-up hook on the same client.
    void ExpectFreshThread(int nIndex) {
        CTestClient* pClient = m_Pool.GetClient(nIndex);
        ASSERT_NE(pClient->m_hThread, nullptr);
        ASSERT_EQ(WaitForSingleObject(pClient->m_hStartedEvent, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(pClient->m_nStarts.load(), 2);
        EXPECT_EQ(pClient->m_nThreadIndex, nIndex);
        EXPECT_EQ(pClient->m_nThreadPriority, THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(pClient->m_nStackSize, 0u);
        EXPECT_EQ(pClient->m_bStopFlagAtStart.load(), 0);
        EXPECT_FALSE(pClient->m_bStopEventAtStart.load());
        EXPECT_FALSE(HasEnded(pClient->m_hThread, 0));
    }

    static constexpr int WORKERS = 3;
    CDirectedPool m_Pool;
};

TEST_F(CThreadPoolRecycleTest, IdleWorkerTakesItsCloseRequestAndGetsANewThread) {
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 1);
    ExpectFreshThread(0);
    ExpectServes(0);
    EXPECT_EQ(m_Pool.GetClient(1)->m_nStarts.load(), 1);
}

TEST_F(CThreadPoolRecycleTest, WorkersAreRecycledInIndexOrderCyclically) {
    const int expectedStarts[][WORKERS] = {{2, 1, 1}, {2, 2, 1}, {2, 2, 2}, {3, 2, 2}};
    for (const auto& starts : expectedStarts) {
        const int nIndex = m_Pool.m_nNextRecycleIndex;
        EXPECT_TRUE(m_Pool.RecycleNextWorker());
        ASSERT_EQ(WaitForSingleObject(m_Pool.GetClient(nIndex)->m_hStartedEvent, SOON_MS),
                  WAIT_OBJECT_0);
        for (int i = 0; i < WORKERS; ++i) {
            EXPECT_EQ(m_Pool.GetClient(i)->m_nStarts.load(), starts[i]) << "worker " << i;
        }
    }
    EXPECT_EQ(m_Pool.m_nNextRecycleIndex, 1);
    for (int i = 0; i < WORKERS; ++i) {
        ExpectServes(i);
    }
}

TEST_F(CThreadPoolRecycleTest, WorkerWhoseThreadEndedGetsNoCloseRequest) {
    CTestJob last(CTestJob::EAction::EndThread);
    PostJob(m_Pool, &last, 0);
    ASSERT_TRUE(HasEnded(m_Pool.GetClient(0)->m_hThread, SOON_MS));
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 0);
    ExpectFreshThread(0);
    ExpectServes(0);
}

TEST_F(CThreadPoolRecycleTest, BusyWorkerLeavesNoCloseRequestForItsNewThread) {
    // The busy handler returns only once the close request for its worker
    // is queued, so the worker leaves through its stop flag and the close
    // request stays behind.
    CTestHandle hClosePosted(NewEvent(TRUE));
    CDirectedQueue::s_hClosePosted = hClosePosted;
    CTestJob busy(CTestJob::EAction::BlockUntilStop);
    busy.m_hGate = hClosePosted;
    PostJob(m_Pool, &busy, 0);
    ASSERT_TRUE(WaitCount(m_hEntered, 1));

    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    CDirectedQueue::s_hClosePosted = nullptr;
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 0);
    EXPECT_EQ(WaitForSingleObject(busy.m_hDone, 0), WAIT_OBJECT_0);
    EXPECT_EQ(m_Pool.GetQueue()->PendingCount(), 0);
    ExpectFreshThread(0);
    ExpectServes(0);
    ExpectServes(0);
}

TEST_F(CThreadPoolRecycleTest, WorkerLeftWithoutAThreadGetsANewOne) {
    // As after a failed re-creation: the worker has no thread at all.
    CTestClient* pClient = m_Pool.GetClient(0);
    CTestJob last(CTestJob::EAction::EndThread);
    PostJob(m_Pool, &last, 0);
    ASSERT_TRUE(HasEnded(pClient->m_hThread, SOON_MS));
    CloseHandle(pClient->m_hThread);
    pClient->m_hThread = nullptr;
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 0);
    ExpectFreshThread(0);
    ExpectServes(0);
}

TEST_F(CThreadPoolRecycleTest, StopSkipsAWorkerWithoutAThread) {
    CTestClient* pClient = m_Pool.GetClient(1);
    CTestJob last(CTestJob::EAction::EndThread);
    PostJob(m_Pool, &last, 1);
    ASSERT_TRUE(HasEnded(pClient->m_hThread, SOON_MS));
    CloseHandle(pClient->m_hThread);
    pClient->m_hThread = nullptr;
    m_Pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), WORKERS);
    EXPECT_EQ(m_Pool.WorkerCount(), 0);
}

class CThreadPoolLifetimeTest : public CThreadPoolServerTest {};

TEST_F(CThreadPoolLifetimeTest, RefusedOnTheCompletionPortQueue) {
    CIOCPPool pool;
    ASSERT_TRUE(pool.Start(2, 2, FALSE, THREAD_PRIORITY_NORMAL, 0));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(pool.SetMaxThreadClientLifetime(TRUE, 5));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(pool.m_hMonitorThread, nullptr);
    EXPECT_EQ(pool.m_bLifetimeEnabled, FALSE);
    EXPECT_EQ(pool.m_dwLifetimeMinutes, 0u);
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 5));
}

TEST_F(CThreadPoolLifetimeTest, MonitorRecyclesOneWorkerPerPeriodInIndexOrder) {
    // One minute over 120 workers: a worker is recycled every half second.
    constexpr int WORKERS = 120;
    CTestHandle hRecycled(CreateSemaphoreA(nullptr, 0, 1000, nullptr));
    CDirectedPool pool;
    pool.m_hRecycled = hRecycled;
    ASSERT_TRUE(pool.Start(WORKERS, WORKERS, FALSE, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.WaitForWorkersStarted());

    const CStopwatch watch;
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 1));
    EXPECT_NE(pool.m_hMonitorThread, nullptr);
    EXPECT_EQ(pool.m_bLifetimeEnabled, TRUE);
    EXPECT_EQ(pool.m_dwLifetimeMinutes, 1u);
    ASSERT_EQ(WaitForSingleObject(hRecycled, SOON_MS), WAIT_OBJECT_0);
    EXPECT_GE(watch.ElapsedMs(), 450);
    ASSERT_TRUE(WaitCount(hRecycled, 2));
    EXPECT_GE(watch.ElapsedMs(), 3 * 450);

    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 1));
    EXPECT_EQ(pool.m_hMonitorThread, nullptr);
    EXPECT_EQ(pool.m_hMonitorStopEvent, nullptr);
    const std::vector<int> recycled = pool.Recycled();
    ASSERT_GE(recycled.size(), 3u);
    for (size_t i = 0; i < recycled.size(); ++i) {
        EXPECT_EQ(recycled[i], static_cast<int>(i));
        CTestClient* pClient = pool.GetClient(static_cast<int>(i));
        EXPECT_EQ(WaitForSingleObject(pClient->m_hStartedEvent, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(pClient->m_nStarts.load(), 2);
    }
    EXPECT_EQ(pool.GetClient(WORKERS - 1)->m_nStarts.load(), 1);
    // The monitor has ended: nothing more is recycled.
    EXPECT_EQ(WaitForSingleObject(hRecycled, 700), WAIT_TIMEOUT);
}

TEST_F(CThreadPoolLifetimeTest, StopEndsARunningMonitor) {
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(2, 2, FALSE, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 60));
    EXPECT_NE(pool.m_hMonitorThread, nullptr);
    pool.Stop();
    EXPECT_EQ(pool.m_hMonitorThread, nullptr);
    EXPECT_EQ(pool.m_hMonitorStopEvent, nullptr);
    EXPECT_EQ(pool.m_bLifetimeEnabled, FALSE);
    EXPECT_EQ(pool.m_dwLifetimeMinutes, 0u);
    EXPECT_TRUE(pool.Recycled().empty());
}

TEST_F(CThreadPoolLifetimeTest, DisablingAlwaysSucceeds) {
    CDirectedPool pool;
    ASSERT_TRUE(pool.Start(2, 2, FALSE, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 0));
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 60));
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 30));  // replaces the monitor
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 30));
    EXPECT_EQ(pool.m_hMonitorThread, nullptr);
    EXPECT_EQ(pool.m_bLifetimeEnabled, FALSE);
}

}  // namespace
