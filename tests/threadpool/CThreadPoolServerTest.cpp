/*
 * Drives whole pools through start, service, stop, recycling and timed recycling, on both the
 * directed and the completion port queue. CTestPool overrides the pool's virtual steps to record
 * thread creations and to release semaphores, while the test clients report through the static
 * CPoolRecord when they wait, enter a handler or finish a job. The tests block on those signals
 * before they act or read a count, so that the outcome does not hang on timing. The fixture lends
 * its semaphores to the shared record, so workers must have ended before it takes them back. Tests
 * that build several pools in a loop reset the counts on each pass.
 */
#include "threadpool/CThreadPoolServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ThreadPoolTestClients.h"
#include "ThreadPoolTestSupport.h"
#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CIOCPThreadPoolQueue.h"

namespace {

using CDirectedQueue = CRecordingQueue<CCountingDirectedQueue>;
using CIOCPQueue = CRecordingQueue<CIOCPThreadPoolQueue>;

// Both kinds are wrapped in the recording queue, which is where the numbers of close requests
// posted and taken come from.
std::unique_ptr<CThreadPoolQueue> MakeQueue(bool bDirected) {
    if (bDirected) {
        return std::make_unique<CDirectedQueue>();
    }
    return std::make_unique<CIOCPQueue>();
}

// One creation of a worker's thread: its arguments and the new thread.
struct CThreadCreation {
    int nIndex;
    UINT nStackSize;
    int nThreadPriority;
    // The pool's own handle, not a duplicate; null when the creation failed.
    HANDLE hThread;
};

// A pool that keeps a pointer to each of its clients, records the creations
// of worker threads (and fails one when told to), and counts the runs of its
// monitor, its recyclings and the notices that a worker is free again. Its
// clients are test clients, or with bBaseClients the base class itself.
class CTestPool : public CThreadPoolServer {
  public:
    // The callbacks capture this and use members that are built after the base class, so the base
    // constructor may store them but must not call them.
    explicit CTestPool(std::unique_ptr<CThreadPoolQueue> pQueue, bool bBaseClients = false)
        : CThreadPoolServer(
              std::move(pQueue),
              [this](const CThreadPoolClient::CWorkerSetup& setup) { return MakeClient(setup); },
              [this] { m_nEveryWorkerBusy.fetch_add(1); },
              [this] { ReleaseSemaphore(m_hFreeAgain, 1, nullptr); }),
          m_bBaseClients(bBaseClients) {}
    // The monitor calls the overrides below until it ends.
    ~CTestPool() override { Stop(); }

    BOOL RecycleNextWorker() override {
        const BOOL bResult = CThreadPoolServer::RecycleNextWorker();
        // Counted after the base call and before the release: whoever gets past m_hRecycled finds
        // the recycling finished and already in the count. A recycling that fails is counted too.
        m_nRecycled.fetch_add(1);
        ReleaseSemaphore(m_hRecycled, 1, nullptr);
        return bResult;
    }

    // One semaphore is released on entry and the other after the base monitor has returned, so a
    // test can tell a monitor that is running from one that has ended.
    DWORD RunLifetimeMonitor() override {
        ReleaseSemaphore(m_hMonitorRan, 1, nullptr);
        const DWORD dwResult = CThreadPoolServer::RunLifetimeMonitor();
        ReleaseSemaphore(m_hMonitorEnded, 1, nullptr);
        return dwResult;
    }

    HANDLE CreateWorkerThread(CThreadPoolClient& client, UINT nStackSize,
                              int nThreadPriority) override {
        // The position in m_Clients equals the worker's index, because MakeClient() appends the
        // clients in index order.
        const int nIndex = static_cast<int>(std::find(m_Clients.begin(), m_Clients.end(), &client) -
                                            m_Clients.begin());
        HANDLE hThread = nullptr;
        if (nIndex == m_nFailCreateIndex) {
            // Stands in for a failed thread creation: the null handle comes with an error code
            // that the pool can report from GetLastError().
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        } else {
            hThread = CThreadPoolServer::CreateWorkerThread(client, nStackSize, nThreadPriority);
        }
        // The monitor may create threads while a test reads the list. The lock covers only the
        // recording, not the creation itself. Failed attempts are recorded as well, with a null
        // handle.
        std::lock_guard lock(m_Mutex);
        m_Creations.push_back({nIndex, nStackSize, nThreadPriority, hThread});
        return hThread;
    }

    // The clients of the last start; valid until the pool stops.
    CTestClient& Client(int nIndex) { return static_cast<CTestClient&>(*m_Clients.at(nIndex)); }
    int WorkerCount() const { return static_cast<int>(m_Clients.size()); }
    // Returns a copy, so the caller can go through it without the lock while recycling goes on
    // adding entries.
    std::vector<CThreadCreation> Creations() {
        std::lock_guard lock(m_Mutex);
        return m_Creations;
    }
    // The worker's current thread, until the pool recycles the worker or stops.
    HANDLE Thread(int nIndex) {
        std::lock_guard lock(m_Mutex);
        // Searched from the end because a recycled worker has one entry for each of its threads,
        // and the last one is current. Null means either that no thread was created for the index
        // or that its latest creation failed.
        for (auto it = m_Creations.rbegin(); it != m_Creations.rend(); ++it) {
            if (it->nIndex == nIndex) {
                return it->hThread;
            }
        }
        return nullptr;
    }

    // -1 matches no worker, so nothing fails. Atomic because a test may change it while the pool
    // is running.
    std::atomic<int> m_nFailCreateIndex{-1};
    std::atomic<int> m_nEveryWorkerBusy{0};
    std::atomic<int> m_nRecycled{0};
    // These are counting semaphores, so a signal given before the test starts to wait is kept and
    // several signals do not merge into one.
    CTestHandle m_hRecycled{CreateSemaphoreA(nullptr, 0, 1000, nullptr)};
    CTestHandle m_hMonitorRan{CreateSemaphoreA(nullptr, 0, 1000, nullptr)};
    CTestHandle m_hMonitorEnded{CreateSemaphoreA(nullptr, 0, 1000, nullptr)};
    CTestHandle m_hFreeAgain{CreateSemaphoreA(nullptr, 0, 1000, nullptr)};

  private:
    std::unique_ptr<CThreadPoolClient> MakeClient(const CThreadPoolClient::CWorkerSetup& setup) {
        std::unique_ptr<CThreadPoolClient> pClient;
        if (m_bBaseClients) {
            pClient = std::make_unique<CThreadPoolClient>(setup);
        } else {
            pClient = std::make_unique<CTestClient>(setup);
        }
        // Index 0 marks a new start. Without the clear, a restart would keep pointers to the
        // clients of the stopped run: 2 workers and then 3 would count as 5.
        if (setup.m_nThreadIndex == 0) {
            m_Clients.clear();
        }
        m_Clients.push_back(pClient.get());
        return pClient;
    }

    const bool m_bBaseClients;
    // Plain pointers; ownership goes to the pool with the returned unique_ptr.
    std::vector<CThreadPoolClient*> m_Clients;
    std::mutex m_Mutex;
    std::vector<CThreadCreation> m_Creations;
};

class CThreadPoolServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CPoolRecord::Reset();
        CPoolRecord::s_hHandled = m_hHandled;
        CPoolRecord::s_hEntered = m_hEntered;
        CPoolRecord::s_hWaiting = m_hWaiting;
        CDirectedQueue::s_hClosePosted = nullptr;
        CIOCPQueue::s_hClosePosted = nullptr;
    }
    // Runs after the test body, whose local pools have stopped by then, and before the semaphores
    // are closed along with the fixture.
    void TearDown() override {
        CPoolRecord::s_hHandled = nullptr;
        CPoolRecord::s_hEntered = nullptr;
        CPoolRecord::s_hWaiting = nullptr;
    }

    // Waits for n releases of a counting semaphore, each within the bound.
    static bool WaitCount(HANDLE hSemaphore, int n) {
        for (int i = 0; i < n; ++i) {
            // Gives up at the first release that does not come; those already waited for stay used
            // up.
            if (WaitForSingleObject(hSemaphore, SOON_MS) != WAIT_OBJECT_0) {
                return false;
            }
        }
        return true;
    }

    static bool HasEnded(HANDLE hThread, DWORD dwMilliseconds) {
        return WaitForSingleObject(hThread, dwMilliseconds) == WAIT_OBJECT_0;
    }

    // -1 leaves the job to whichever worker takes it, while an index addresses it to that worker.
    // The job is passed by address and must live until it is handled. A failed ASSERT here ends
    // only this helper, not the calling test.
    static void PostJob(CThreadPoolServer& pool, CTestJob* pJob, int nDirectedTo = -1) {
        ASSERT_TRUE(pool.GetQueue()->PostRequest(
            MakeRequest(THREADPOOL_WORK_REQUEST, pJob, nDirectedTo), INFINITE, TRUE));
    }

    CTestHandle m_hHandled{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
    CTestHandle m_hEntered{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
    CTestHandle m_hWaiting{CreateSemaphoreA(nullptr, 0, 1000000, nullptr)};
};

TEST_F(CThreadPoolServerTest, StartWithoutWorkersOnTheCompletionPortQueue) {
    CTestPool pool(MakeQueue(false));
    ASSERT_TRUE(pool.Start(0, 0, THREAD_PRIORITY_NORMAL, 0));
    EXPECT_EQ(pool.WorkerCount(), 0);
    EXPECT_TRUE(pool.GetQueue()->IsCreated());
    const CStopwatch watch;
    // With no workers there is nothing to wait for: the call reports failure, and the time check
    // shows that it does so at once instead of running into a time-out.
    EXPECT_FALSE(pool.WaitForWorkersStarted());
    EXPECT_LT(watch.ElapsedMs(), 1000);
    pool.Stop();
    EXPECT_FALSE(pool.GetQueue()->IsCreated());
}

TEST_F(CThreadPoolServerTest, StartFailsWhenTheDirectedQueueCantBeCreated) {
    CTestPool pool(MakeQueue(true));
    // Clears the thread's last error, so the GetLastError() check below cannot pass on a value
    // left from earlier.
    SetLastError(ERROR_SUCCESS);
    // The directed queue refuses a second argument of 0, which the completion port queue accepts
    // in the test above. The start fails before a client is made, so no worker is named as the
    // failed one.
    const CPoolStartOutcome started = pool.Start(2, 0, THREAD_PRIORITY_NORMAL, 0);
    EXPECT_FALSE(started);
    EXPECT_EQ(started.m_dwError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pool.WorkerCount(), 0);
    EXPECT_FALSE(pool.GetQueue()->IsCreated());
    EXPECT_EQ(started.m_nFailedWorker, -1);
    EXPECT_FALSE(started.m_bResumeFailed);
}

TEST_F(CThreadPoolServerTest, WorkersGetTheirIndexPriorityAndStackSizeAndServeTheQueue) {
    constexpr UINT STACK_SIZE = 512 * 1024;
    CTestPool pool(MakeQueue(true));
    ASSERT_TRUE(pool.Start(3, 3, THREAD_PRIORITY_BELOW_NORMAL, STACK_SIZE));
    ASSERT_EQ(pool.WorkerCount(), 3);
    const std::vector<CThreadCreation> creations = pool.Creations();
    ASSERT_EQ(creations.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.Client(i).GetThreadIndex(), i);
        EXPECT_EQ(creations[i].nIndex, i);
        EXPECT_EQ(creations[i].nThreadPriority, THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(creations[i].nStackSize, STACK_SIZE);
    }
    EXPECT_TRUE(pool.WaitForWorkersStarted());
    for (int i = 0; i < 3; ++i) {
        // The job lives for one pass of the loop, so the wait on m_hDone must come before the pass
        // ends.
        CTestJob job;
        PostJob(pool, &job, i);
        EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(job.m_nHandledBy.load(), i);
    }
}

// The threads of the workers made so far were never resumed; the failed
// start still ends them.
TEST_F(CThreadPoolServerTest, AThreadThatCantBeCreatedUndoesTheStart) {
    CTestPool pool(MakeQueue(true));
    // Workers 0 and 1 get their threads and the third creation fails.
    pool.m_nFailCreateIndex = 2;
    SetLastError(ERROR_SUCCESS);
    const CPoolStartOutcome started = pool.Start(3, 3, THREAD_PRIORITY_NORMAL, 0);
    EXPECT_FALSE(started);
    EXPECT_EQ(started.m_dwError, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(started.m_nFailedWorker, 2);
    EXPECT_FALSE(started.m_bResumeFailed);
    // Both threads already made run their start-up and their exit while the start is undone, so
    // the counts are 2 and 2, not 0.
    EXPECT_EQ(CPoolRecord::s_nStarts.load(), 2);
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 2);
    EXPECT_FALSE(pool.GetQueue()->IsCreated());
}

TEST_F(CThreadPoolServerTest, StartOnARunningPoolStopsItFirst) {
    CTestPool pool(MakeQueue(true));
    ASSERT_TRUE(pool.Start(2, 2, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.Start(3, 3, THREAD_PRIORITY_NORMAL, 0));
    // Both workers of the first start have ended by the time the second start returns.
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 2);
    EXPECT_EQ(pool.WorkerCount(), 3);
    EXPECT_TRUE(pool.WaitForWorkersStarted());
}

TEST_F(CThreadPoolServerTest, StopOnAStoppedPoolIsHarmless) {
    CTestPool pool(MakeQueue(true));
    // Stop is also allowed before the first start, when there is neither a queue nor a worker.
    pool.Stop();
    EXPECT_FALSE(pool.GetQueue()->IsCreated());
    ASSERT_TRUE(pool.Start(1, 1, THREAD_PRIORITY_NORMAL, 0));
    pool.Stop();
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 1);
}

TEST_F(CThreadPoolServerTest, IdleWorkersEndThroughTheirCloseRequests) {
    for (const bool bDirected : {true, false}) {
        SCOPED_TRACE(bDirected ? "directed" : "completion port");
        CPoolRecord::Reset();
        CTestPool pool(MakeQueue(bDirected));
        ASSERT_TRUE(pool.Start(4, 4, THREAD_PRIORITY_NORMAL, 0));
        ASSERT_TRUE(pool.WaitForWorkersStarted());
        // All four must be waiting for a request before the stop. A worker still on its way there
        // could see its stop flag first and leave its close request untaken, and the count of 4
        // below would not hold.
        ASSERT_TRUE(WaitCount(m_hWaiting, 4));
        pool.Stop();
        EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 4);
        EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 4);
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 4);
    }
}

TEST_F(CThreadPoolServerTest, BusyWorkersEndThroughTheirStopFlag) {
    for (const bool bDirected : {true, false}) {
        SCOPED_TRACE(bDirected ? "directed" : "completion port");
        CPoolRecord::Reset();
        CTestPool pool(MakeQueue(bDirected));
        std::vector<std::unique_ptr<CTestJob>> jobs;
        for (int i = 0; i < 3; ++i) {
            jobs.push_back(std::make_unique<CTestJob>(CTestJob::EAction::BlockUntilStop));
        }
        ASSERT_TRUE(pool.Start(3, 3, THREAD_PRIORITY_NORMAL, 0));
        for (auto& pJob : jobs) {
            PostJob(pool, pJob.get());
        }
        // With all three inside their handlers, the stop flag is what each worker meets first when
        // its job returns. Close requests are still posted for them, but none is taken.
        ASSERT_TRUE(WaitCount(m_hEntered, 3));
        pool.Stop();
        EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 3);
        EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 0);
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 3);
        for (auto& pJob : jobs) {
            EXPECT_EQ(WaitForSingleObject(pJob->m_hDone, 0), WAIT_OBJECT_0);
        }
    }
}

// Whatever the closing queue still holds is freed with it.
TEST_F(CThreadPoolServerTest, StopFreesThePayloadsLeftInTheQueue) {
    for (const bool bDirected : {true, false}) {
        SCOPED_TRACE(bDirected ? "directed" : "completion port");
        CPoolRecord::Reset();
        CTestPayload::s_nDestroyed = 0;
        CTestPool pool(MakeQueue(bDirected));
        CTestJob busy(CTestJob::EAction::BlockUntilStop);
        // These only provide addresses for the payloads. The requests are never served, so nothing
        // treats the integers as jobs.
        int nWaiting[2] = {};
        ASSERT_TRUE(pool.Start(1, 3, THREAD_PRIORITY_NORMAL, 0));
        PostJob(pool, &busy);
        ASSERT_TRUE(WaitCount(m_hEntered, 1));
        for (int& nTarget : nWaiting) {
            ASSERT_TRUE(pool.GetQueue()->PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &nTarget),
                                                     INFINITE, TRUE));
        }
        pool.Stop();
        EXPECT_EQ(WaitForSingleObject(busy.m_hDone, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(WaitCount(m_hHandled, 1));
        EXPECT_EQ(WaitForSingleObject(m_hHandled, 0), WAIT_TIMEOUT);  // nothing more served
        // One payload went with the job that was served and two with the closing queue: 1 + 2 = 3.
        EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 3);
    }
}

TEST_F(CThreadPoolServerTest, FailedStartHookIsReportedAndEndsThatWorker) {
    // Set before the start because the hook reads it on the worker's thread.
    CPoolRecord::s_nFailStartIndex = 1;
    CTestPool pool(MakeQueue(true));
    // Start succeeds even so: a failing hook shows up only in WaitForWorkersStarted().
    ASSERT_TRUE(pool.Start(3, 3, THREAD_PRIORITY_NORMAL, 0));
    // The last error belongs to a thread. Clearing it here proves that the value found later was
    // carried over from the worker's thread.
    SetLastError(ERROR_SUCCESS);
    const CPoolStartOutcome started = pool.WaitForWorkersStarted();
    EXPECT_FALSE(started);
    // The worker, and the error its hook left on its own thread.
    EXPECT_EQ(started.m_nFailedWorker, 1);
    EXPECT_EQ(started.m_dwError, TEST_START_ERROR);
    EXPECT_EQ(GetLastError(), TEST_START_ERROR);
    EXPECT_TRUE(HasEnded(pool.Thread(1), SOON_MS));
    EXPECT_FALSE(pool.Client(1).StartedOK());
    CTestJob job;
    // The other workers are unaffected: worker 2 still serves and worker 0 is still running.
    PostJob(pool, &job, 2);
    EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
    EXPECT_FALSE(HasEnded(pool.Thread(0), 0));
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 3);
}

TEST_F(CThreadPoolServerTest, HundredWorkersAreWaitedForInTwoGroups) {
    // A failing start in either group, or none.
    for (int nFailIndex : {-1, 10, 80, 99}) {
        SCOPED_TRACE(nFailIndex);
        CPoolRecord::Reset();
        CPoolRecord::s_nFailStartIndex = nFailIndex;
        CTestPool pool(MakeQueue(true));
        ASSERT_TRUE(pool.Start(100, 100, THREAD_PRIORITY_NORMAL, 0));
        const CPoolStartOutcome started = pool.WaitForWorkersStarted();
        EXPECT_EQ(static_cast<bool>(started), nFailIndex == -1);
        EXPECT_EQ(started.m_nFailedWorker, nFailIndex);
        pool.Stop();
        EXPECT_EQ(CPoolRecord::s_nExits.load(), 100);
        EXPECT_EQ(CPoolRecord::s_nStarts.load(), 100);
    }
}

// The count the workers keep: a post finds no worker waiting only while every
// worker serves one, it says so once, and the first worker to wait again
// after that gives the notice, once.
TEST_F(CThreadPoolServerTest, NoWorkerWaitsOnlyWhileAllServeAndTheFirstFreeOneSaysSoOnce) {
    for (const bool bDirected : {true, false}) {
        SCOPED_TRACE(bDirected ? "directed" : "completion port");
        CPoolRecord::Reset();
        CTestPool pool(MakeQueue(bDirected));
        // The gates hold each worker inside its handler until the test lets it go, one at a time.
        CTestHandle hFirstGate(NewEvent(TRUE));
        CTestHandle hSecondGate(NewEvent(TRUE));
        CTestJob first(CTestJob::EAction::BlockUntilGate);
        CTestJob second(CTestJob::EAction::BlockUntilGate);
        first.m_hGate = hFirstGate;
        second.m_hGate = hSecondGate;
        CTestJob third;
        CTestJob fourth;
        // What the pool of the last pass left in the counts: its workers have ended.
        for (const HANDLE hCount :
             {static_cast<HANDLE>(m_hWaiting), static_cast<HANDLE>(m_hEntered)}) {
            // Polls with a time-out of 0 until the semaphore is empty; leftover releases would let
            // the waits below pass too early.
            while (WaitForSingleObject(hCount, 0) == WAIT_OBJECT_0) {
            }
        }

        ASSERT_TRUE(pool.Start(2, 2, THREAD_PRIORITY_NORMAL, 0));
        ASSERT_TRUE(WaitCount(m_hWaiting, 2));
        ASSERT_TRUE(pool.Post(std::make_unique<CTestPayload>(&first)));
        ASSERT_TRUE(pool.Post(std::make_unique<CTestPayload>(&second)));
        // Both workers must be inside their handlers before the third post, or it might still find
        // one of them waiting and report nothing.
        ASSERT_TRUE(WaitCount(m_hEntered, 2));
        EXPECT_EQ(pool.m_nEveryWorkerBusy.load(), 0);  // each found a worker waiting
        ASSERT_TRUE(pool.Post(std::make_unique<CTestPayload>(&third)));
        ASSERT_TRUE(pool.Post(std::make_unique<CTestPayload>(&fourth)));
        EXPECT_EQ(pool.m_nEveryWorkerBusy.load(), 1);  // said once

        // Frees one worker only. It gives the notice and then serves both the third and the fourth
        // job while the other worker is still held.
        SetEvent(hFirstGate);
        EXPECT_EQ(WaitForSingleObject(pool.m_hFreeAgain, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(third.m_hDone, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(fourth.m_hDone, SOON_MS), WAIT_OBJECT_0);
        SetEvent(hSecondGate);
        ASSERT_TRUE(WaitCount(m_hWaiting, 1));
        pool.Stop();
        // The first notice was used up above. The second worker came free with no shortage open,
        // so it must not have given another.
        EXPECT_EQ(WaitForSingleObject(pool.m_hFreeAgain, 0), WAIT_TIMEOUT);
        EXPECT_EQ(pool.m_nEveryWorkerBusy.load(), 1);
    }
}

TEST_F(CThreadPoolServerTest, BaseClientThreadEndsOnFirstWorkWithExitCodeOne) {
    // The second argument selects base class clients. Client() casts to CTestClient and must not
    // be used on such a pool, so the test works through the thread's handle.
    CTestPool pool(MakeQueue(true), true);
    ASSERT_TRUE(pool.Start(1, 1, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.WaitForWorkersStarted());
    ASSERT_TRUE(pool.GetQueue()->PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), INFINITE, TRUE));
    ASSERT_TRUE(HasEnded(pool.Thread(0), SOON_MS));
    DWORD dwExitCode = 0;
    // The handle can still be read after the thread has ended, because the pool keeps it until it
    // recycles the worker or stops.
    EXPECT_TRUE(GetExitCodeThread(pool.Thread(0), &dwExitCode));
    EXPECT_EQ(dwExitCode, 1u);
    pool.Stop();
}

// The sizes users configure: every worker starts, the pool serves, all stop.
class CThreadPoolSizeTest : public CThreadPoolServerTest,
                            public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(CThreadPoolSizeTest, StartServeStop) {
    const auto [nWorkers, bDirected] = GetParam();
    // Two jobs for each worker. Each worker waits once at the start and once more after each job
    // it serves, so 20 workers with 40 jobs release m_hWaiting 20 + 40 = 60 times.
    const int nJobs = 2 * nWorkers;
    // Declared before the pool, so the jobs outlive the workers that hold pointers to them.
    std::vector<std::unique_ptr<CTestJob>> jobs;
    for (int i = 0; i < nJobs; ++i) {
        jobs.push_back(std::make_unique<CTestJob>());
    }
    CTestPool pool(MakeQueue(bDirected));
    ASSERT_TRUE(pool.Start(nWorkers, nWorkers, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.WaitForWorkersStarted());
    for (auto& pJob : jobs) {
        PostJob(pool, pJob.get());
    }
    EXPECT_TRUE(WaitCount(m_hHandled, nJobs));
    // Every worker is back waiting for a request before the pool stops.
    EXPECT_TRUE(WaitCount(m_hWaiting, nWorkers + nJobs));
    pool.Stop();
    EXPECT_EQ(CPoolRecord::s_nExits.load(), nWorkers);
    // With every worker idle at the stop, each one leaves through its close request and not
    // through its stop flag.
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), nWorkers);
    for (auto& pJob : jobs) {
        // The jobs are not addressed, so the test only asks that some worker handled each one, not
        // which.
        EXPECT_GE(pJob->m_nHandledBy.load(), 0);
    }
}

// Four sizes on two queue kinds make eight cases, with names such as 20Directed and
// 20CompletionPort.
INSTANTIATE_TEST_SUITE_P(Sizes, CThreadPoolSizeTest,
                         ::testing::Combine(::testing::Values(1, 20, 100, 1000), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Directed" : "CompletionPort");
                         });

class CThreadPoolRecycleTest : public CThreadPoolServerTest {
  protected:
    void SetUp() override {
        // Must come first: it installs the semaphores that the workers started below release.
        CThreadPoolServerTest::SetUp();
        ASSERT_TRUE(m_Pool.Start(WORKERS, WORKERS, THREAD_PRIORITY_BELOW_NORMAL, 0));
        // Also uses up the auto-reset started events, so that a later wait on one of them is
        // answered by a recycled worker's new thread and not by its first.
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

    // The worker's new thread has run its start-up hook on the same client,
    // from a thread made like the first.
    void ExpectFreshThread(int nIndex, int nStarts = 2) {
        // nStarts counts the new thread too. Each earlier thread must have run its exit, so the
        // default of 2 starts goes with 1 exit.
        CTestClient& client = m_Pool.Client(nIndex);
        ASSERT_EQ(WaitForSingleObject(client.GetStartedEvent(), SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(client.m_nStarts.load(), nStarts);
        EXPECT_EQ(client.GetThreadIndex(), nIndex);
        // Looks at the newest creation of the whole pool, so this check must run before another
        // worker is recycled.
        const CThreadCreation last = m_Pool.Creations().back();
        EXPECT_EQ(last.nIndex, nIndex);
        EXPECT_EQ(last.nThreadPriority, THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(last.nStackSize, 0u);
        // Recorded by the start-up hook. The stop that ended the old thread must be cleared before
        // the new one runs, or the new thread would leave without serving.
        EXPECT_EQ(client.m_bStopFlagAtStart.load(), 0);
        EXPECT_FALSE(client.m_bStopEventAtStart.load());
        EXPECT_EQ(client.m_nExits.load(), nStarts - 1);
        EXPECT_FALSE(HasEnded(m_Pool.Thread(nIndex), 0));
    }

    // As after a failed re-creation: worker 0 is left without a thread.
    void LeaveWorkerZeroWithoutAThread() {
        // Works on worker 0 only as the first recycling of a test, while it is that worker's turn.
        // Its old thread ends normally, the creation of the new one fails, and the turn then
        // passes to worker 1.
        m_Pool.m_nFailCreateIndex = 0;
        EXPECT_FALSE(m_Pool.RecycleNextWorker());
        m_Pool.m_nFailCreateIndex = -1;
        EXPECT_EQ(m_Pool.Client(0).m_nExits.load(), 1);
    }

    // The cast holds because m_Pool is built on the directed queue.
    CDirectedQueue& Queue() { return static_cast<CDirectedQueue&>(*m_Pool.GetQueue()); }

    static constexpr int WORKERS = 3;
    CTestPool m_Pool{MakeQueue(true)};
};

TEST_F(CThreadPoolRecycleTest, IdleWorkerTakesItsCloseRequestAndGetsANewThread) {
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 1);
    ExpectFreshThread(0);
    ExpectServes(0);
    EXPECT_EQ(m_Pool.Client(1).m_nStarts.load(), 1);
}

TEST_F(CThreadPoolRecycleTest, WorkersAreRecycledInIndexOrderCyclically) {
    // Each row holds the start counts after one more recycling. The fourth comes round to worker 0
    // again, which then has 3 starts.
    const int expectedStarts[][WORKERS] = {{2, 1, 1}, {2, 2, 1}, {2, 2, 2}, {3, 2, 2}};
    int nIndex = 0;
    for (const auto& starts : expectedStarts) {
        EXPECT_TRUE(m_Pool.RecycleNextWorker());
        // The new thread counts its start in its hook, so the counts are read only after it has
        // signalled that it started.
        ASSERT_EQ(WaitForSingleObject(m_Pool.Client(nIndex).GetStartedEvent(), SOON_MS),
                  WAIT_OBJECT_0);
        for (int i = 0; i < WORKERS; ++i) {
            EXPECT_EQ(m_Pool.Client(i).m_nStarts.load(), starts[i]) << "worker " << i;
        }
        nIndex = (nIndex + 1) % WORKERS;
    }
    for (int i = 0; i < WORKERS; ++i) {
        ExpectServes(i);
    }
}

TEST_F(CThreadPoolRecycleTest, WorkerWhoseThreadEndedGetsNoCloseRequest) {
    CTestJob last(CTestJob::EAction::EndThread);
    PostJob(m_Pool, &last, 0);
    ASSERT_TRUE(HasEnded(m_Pool.Thread(0), SOON_MS));
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    // A close request addressed to a thread that has already ended would stay in the queue and
    // meet the worker's next thread.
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
    // The handler is held by this gate as well as by the stop. The recording queue sets the event
    // when the close request is posted, which fixes the order the test needs.
    busy.m_hGate = hClosePosted;
    PostJob(m_Pool, &busy, 0);
    ASSERT_TRUE(WaitCount(m_hEntered, 1));

    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    // Cleared as soon as the recycling is over, so that later close requests, such as those of the
    // stop, no longer signal this test's local event.
    CDirectedQueue::s_hClosePosted = nullptr;
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 1);
    EXPECT_EQ(CPoolRecord::s_nClosesTaken.load(), 0);
    EXPECT_EQ(WaitForSingleObject(busy.m_hDone, 0), WAIT_OBJECT_0);
    // The worker never took its close request, so the recycling must have removed it from the
    // queue.
    EXPECT_EQ(Queue().PendingCount(), 0);
    ExpectFreshThread(0);
    ExpectServes(0);
    // A second job shows that the new thread stayed in its loop after the first and met no
    // leftover close request.
    ExpectServes(0);
}

TEST_F(CThreadPoolRecycleTest, WorkerLeftWithoutAThreadGetsANewOneOnItsNextTurn) {
    LeaveWorkerZeroWithoutAThread();
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    // One close request for worker 0 in the failed recycling and one each for workers 1 and 2 make
    // 3.
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 3);
    EXPECT_TRUE(m_Pool.RecycleNextWorker());
    EXPECT_EQ(CPoolRecord::s_nClosesPosted.load(), 3);  // none for the worker without a thread
    ExpectFreshThread(0);
    ExpectServes(0);
}

TEST_F(CThreadPoolRecycleTest, StopSkipsAWorkerWithoutAThread) {
    LeaveWorkerZeroWithoutAThread();
    m_Pool.Stop();
    // One exit comes from worker 0's earlier thread and two from the workers that the stop ended.
    EXPECT_EQ(CPoolRecord::s_nExits.load(), WORKERS);
}

class CThreadPoolLifetimeTest : public CThreadPoolServerTest {};

TEST_F(CThreadPoolLifetimeTest, RefusedOnTheCompletionPortQueue) {
    CTestPool pool(MakeQueue(false));
    ASSERT_TRUE(pool.Start(2, 2, THREAD_PRIORITY_NORMAL, 0));
    SetLastError(ERROR_SUCCESS);
    // Recycling sends a close request to one chosen worker, while a completion port hands a
    // request to whichever thread takes it.
    EXPECT_FALSE(pool.SetMaxThreadClientLifetime(TRUE, 5));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Turning the lifetime off is accepted even on this queue, since there is nothing to start.
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 5));
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorRan, 0), WAIT_TIMEOUT);
}

TEST_F(CThreadPoolLifetimeTest, MonitorRecyclesOneWorkerPerPeriodInIndexOrder) {
    // One minute over 120 workers: a worker is recycled every half second.
    constexpr int WORKERS = 120;
    CTestPool pool(MakeQueue(true));
    ASSERT_TRUE(pool.Start(WORKERS, WORKERS, THREAD_PRIORITY_NORMAL, 0));
    ASSERT_TRUE(pool.WaitForWorkersStarted());

    const CStopwatch watch;
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 1));
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorRan, SOON_MS), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(pool.m_hRecycled, SOON_MS), WAIT_OBJECT_0);
    // The period is 60000 ms / 120 = 500 ms; 450 allows for timer tolerance.
    EXPECT_GE(watch.ElapsedMs(), 450);
    // Two more make three recyclings, which take at least three periods, or 1350 ms with the same
    // tolerance.
    ASSERT_TRUE(WaitCount(pool.m_hRecycled, 2));
    EXPECT_GE(watch.ElapsedMs(), 3 * 450);

    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 1));
    // A time-out of 0 is enough because the disabling call returns only after the monitor has
    // ended. The count read next can therefore no longer change.
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorEnded, 0), WAIT_OBJECT_0);
    const int nRecycled = pool.m_nRecycled.load();
    ASSERT_GE(nRecycled, 3);
    // Fewer recyclings than workers means that no worker had a second turn, so the first nRecycled
    // workers have 2 starts and the rest have 1.
    ASSERT_LT(nRecycled, WORKERS);
    for (int i = 0; i < WORKERS; ++i) {
        CTestClient& client = pool.Client(i);
        if (i < nRecycled) {
            // A new thread may not have reached its start-up hook yet; its count is read only
            // after it has signalled.
            EXPECT_EQ(WaitForSingleObject(client.GetStartedEvent(), SOON_MS), WAIT_OBJECT_0);
        }
        EXPECT_EQ(client.m_nStarts.load(), i < nRecycled ? 2 : 1) << "worker " << i;
    }
    // The monitor has ended: nothing more is recycled.
    EXPECT_EQ(WaitForSingleObject(pool.m_hRecycled, 700), WAIT_TIMEOUT);
}

TEST_F(CThreadPoolLifetimeTest, StopEndsARunningMonitor) {
    CTestPool pool(MakeQueue(true));
    ASSERT_TRUE(pool.Start(2, 2, THREAD_PRIORITY_NORMAL, 0));
    // 60 minutes over two workers is a period of 30 minutes. The stop has to break into the
    // monitor's wait, and nothing is recycled before it does.
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 60));
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorRan, SOON_MS), WAIT_OBJECT_0);
    pool.Stop();
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorEnded, 0), WAIT_OBJECT_0);
    EXPECT_EQ(pool.m_nRecycled.load(), 0);
}

TEST_F(CThreadPoolLifetimeTest, DisablingAlwaysSucceeds) {
    CTestPool pool(MakeQueue(true));
    ASSERT_TRUE(pool.Start(2, 2, THREAD_PRIORITY_NORMAL, 0));
    // A lifetime of 0 is accepted here, with no monitor running, because the value does not matter
    // when disabling.
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 0));
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 60));
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(TRUE, 30));  // replaces the monitor
    EXPECT_TRUE(WaitCount(pool.m_hMonitorRan, 2));
    // The first monitor ended when the second replaced it. The disabling below ends the second,
    // and the last poll finds no third ending.
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorEnded, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(pool.SetMaxThreadClientLifetime(FALSE, 30));
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorEnded, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pool.m_hMonitorEnded, 0), WAIT_TIMEOUT);
}

}  // namespace
