/*
 * Runs a single pool worker against a queue and checks how it starts, serves and ends. In most
 * tests a harness owns the queue, the client and its thread: the test posts requests, starts the
 * thread with Run() and collects the exit code with Join(). Requests posted before Run() are all
 * queued when the worker first looks, which makes the order of taking them predictable. Results
 * are read from the client, the jobs, the number of requests left in the queue and the static
 * CPoolRecord, which the fixture resets before each test.
 */
#include "threadpool/CThreadPoolClient.h"

#include <gtest/gtest.h>

#include <utility>

#include "ThreadPoolTestClients.h"
#include "ThreadPoolTestSupport.h"
#include "threadpool/CDirectedThreadPoolQueue.h"

namespace {

// Thread entry point: what ThreadMain() returns becomes the exit code that Join() reads.
unsigned RunClient(void* pParam) {
    return static_cast<CThreadPoolClient*>(pParam)->ThreadMain();
}

// One client on a thread of its own, fed by a directed queue of one worker.
template <class TClient>
class CClientHarness {
  public:
    CClientHarness() {
        EXPECT_TRUE(m_Queue.Create(4));
        EXPECT_TRUE(m_Client.CreateSyncObjects());
    }
    // Does nothing after a Join(), which clears the handle. Otherwise a close request directed to
    // worker 0 ends the loop, and the wait comes before the members the thread uses are destroyed.
    ~CClientHarness() {
        if (m_hThread != nullptr) {
            // Whatever the test left, the thread must not outlive the client.
            m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 0), 0, TRUE);
            WaitForSingleObject(m_hThread, SOON_MS);
            CloseHandle(m_hThread);
        }
    }

    // May be called again after Join(): the new thread then runs on the same client and queue,
    // with the counts of the first still in place.
    void Run() {
        m_hThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunClient, &m_Client, 0, nullptr));
        ASSERT_NE(m_hThread, nullptr);
    }
    // Waits for the thread to end and returns its exit code.
    DWORD Join() {
        EXPECT_EQ(WaitForSingleObject(m_hThread, SOON_MS), WAIT_OBJECT_0);
        DWORD dwExitCode = 0;
        EXPECT_TRUE(GetExitCodeThread(m_hThread, &dwExitCode));
        CloseHandle(m_hThread);
        // Marks the thread as collected, so the destructor neither posts a close request nor
        // closes the handle twice.
        m_hThread = nullptr;
        return dwExitCode;
    }
    void Post(CThreadPoolRequest request) {
        ASSERT_TRUE(m_Queue.PostRequest(std::move(request), 0, TRUE));
    }

    CCountingDirectedQueue m_Queue;
    CIdleWorkers m_IdleWorkers{[] {}, [] {}, 0};
    // Declared after the queue and the idle count because it is given their addresses; it is also
    // destroyed before them.
    TClient m_Client{CThreadPoolClient::CWorkerSetup{&m_Queue, 0, &m_IdleWorkers}};
    HANDLE m_hThread = nullptr;
};

class CThreadPoolClientTest : public ::testing::Test {
  protected:
    void SetUp() override { CPoolRecord::Reset(); }
};

TEST_F(CThreadPoolClientTest, StopRequestSetsAndClearsFlagAndManualResetEvent) {
    CTestClient client(CThreadPoolClient::CWorkerSetup{});
    ASSERT_TRUE(client.CreateSyncObjects());
    EXPECT_EQ(WaitForSingleObject(client.GetStopEvent(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(client.GetStartedEvent(), 0), WAIT_TIMEOUT);

    EXPECT_TRUE(client.RequestStop());
    EXPECT_TRUE(client.IsStopRequested());
    EXPECT_EQ(WaitForSingleObject(client.GetStopEvent(), 0), WAIT_OBJECT_0);
    // The second wait succeeds only because the event is manual-reset: an auto-reset one would
    // have been used up by the wait above.
    EXPECT_EQ(WaitForSingleObject(client.GetStopEvent(), 0), WAIT_OBJECT_0);

    EXPECT_TRUE(client.ClearStopRequest());
    EXPECT_FALSE(client.IsStopRequested());
    EXPECT_EQ(WaitForSingleObject(client.GetStopEvent(), 0), WAIT_TIMEOUT);
}

TEST_F(CThreadPoolClientTest, StartedEventIsAutoReset) {
    CThreadPoolClient client(CThreadPoolClient::CWorkerSetup{});
    ASSERT_TRUE(client.CreateSyncObjects());
    SetEvent(client.GetStartedEvent());
    EXPECT_EQ(WaitForSingleObject(client.GetStartedEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(client.GetStartedEvent(), 0), WAIT_TIMEOUT);
}

TEST_F(CThreadPoolClientTest, BaseClientEndsOnItsFirstWorkRequestWithExitCodeOne) {
    CClientHarness<CThreadPoolClient> harness;
    CTestJob first;
    CTestJob second;
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &first));
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &second));
    harness.Run();
    EXPECT_EQ(harness.Join(), 1u);
    EXPECT_TRUE(harness.m_Client.StartedOK());
    EXPECT_EQ(WaitForSingleObject(harness.m_Client.GetStartedEvent(), 0), WAIT_OBJECT_0);
    // Two requests were posted and the base client ended on the first, so the second is still
    // queued.
    EXPECT_EQ(harness.m_Queue.PendingCount(), 1);
}

TEST_F(CThreadPoolClientTest, WorkReachesTheHandlerWithItsPayloadAndACloseRequestEndsTheLoop) {
    CClientHarness<CTestClient> harness;
    CTestJob jobs[3];
    for (CTestJob& job : jobs) {
        harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &job));
    }
    harness.Post(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 0));
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &jobs[0]));
    harness.Run();
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
    // The directed close request is taken before the undirected work.
    EXPECT_EQ(harness.m_Client.m_nHandled.load(), 0);
    // Five requests were posted and only the close request was taken: three jobs from the loop and
    // the one posted after it remain.
    EXPECT_EQ(harness.m_Queue.PendingCount(), 4);
}

TEST_F(CThreadPoolClientTest, HandlerServesUntilTheCloseRequest) {
    CClientHarness<CTestClient> harness;
    harness.Run();
    CTestJob jobs[3];
    for (CTestJob& job : jobs) {
        harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &job));
        // Each job is finished before the next is posted, so the worker goes back to waiting
        // between jobs instead of emptying a filled queue.
        EXPECT_EQ(WaitForSingleObject(job.m_hDone, SOON_MS), WAIT_OBJECT_0);
        EXPECT_EQ(job.m_nHandledBy.load(), 0);
    }
    harness.Post(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 0));
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
    EXPECT_EQ(harness.m_Client.m_nHandled.load(), 3);
}

TEST_F(CThreadPoolClientTest, HandlerFalseEndsTheThread) {
    CClientHarness<CTestClient> harness;
    CTestJob last(CTestJob::EAction::EndThread);
    CTestJob next;
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &last));
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &next));
    harness.Run();
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
    EXPECT_EQ(harness.m_Client.m_nHandled.load(), 1);
    // -1 means that no worker has handled the job.
    EXPECT_EQ(next.m_nHandledBy.load(), -1);
}

TEST_F(CThreadPoolClientTest, StopRequestedDuringTheHandlerTakesNoFurtherRequest) {
    CTestHandle hEntered(CreateSemaphoreA(nullptr, 0, 100, nullptr));
    CPoolRecord::s_hEntered = hEntered;
    {
        // The inner scope destroys the harness, and so ends its thread, before the semaphore that
        // the handler signals is taken out of the shared record.
        CClientHarness<CTestClient> harness;
        CTestJob busy(CTestJob::EAction::BlockUntilStop);
        CTestJob next;
        harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &busy));
        harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &next));
        harness.Run();
        // Without this wait the stop could be seen before the first job is taken, and then two
        // requests would be left instead of one.
        ASSERT_EQ(WaitForSingleObject(hEntered, SOON_MS), WAIT_OBJECT_0);
        harness.m_Client.RequestStop();
        EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
        EXPECT_EQ(next.m_nHandledBy.load(), -1);
        EXPECT_EQ(harness.m_Queue.PendingCount(), 1);
    }
    CPoolRecord::s_hEntered = nullptr;
}

TEST_F(CThreadPoolClientTest, StopFlagSetBeforeTheThreadStartsServesNothing) {
    CClientHarness<CTestClient> harness;
    CTestJob job;
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &job));
    // Starting the thread must not clear a stop that was requested earlier.
    harness.m_Client.RequestStop();
    harness.Run();
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
    EXPECT_EQ(harness.m_Client.m_nHandled.load(), 0);
}

// Each new thread stores its own start-up result, over the one before.
TEST_F(CThreadPoolClientTest, FailedStartSignalsStartedAndSkipsTheLoop) {
    CClientHarness<CTestClient> harness;
    harness.Run();
    // This wait uses up the auto-reset event, so the same wait after the second Run() can only be
    // satisfied by the second thread.
    ASSERT_EQ(WaitForSingleObject(harness.m_Client.GetStartedEvent(), SOON_MS), WAIT_OBJECT_0);
    EXPECT_TRUE(harness.m_Client.StartedOK());
    harness.Post(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 0));
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);

    // Matches the index 0 that the harness gives its worker, so the next start-up hook fails.
    CPoolRecord::s_nFailStartIndex = 0;
    CTestJob job;
    harness.Post(MakeRequest(THREADPOOL_WORK_REQUEST, &job));
    harness.Run();
    EXPECT_EQ(WaitForSingleObject(harness.m_Client.GetStartedEvent(), SOON_MS), WAIT_OBJECT_0);
    EXPECT_EQ(harness.Join(), TEST_CLIENT_EXIT_CODE);
    EXPECT_FALSE(harness.m_Client.StartedOK());
    EXPECT_EQ(harness.m_Client.m_nHandled.load(), 0);
    // The exit is counted for both threads, the one whose start failed included.
    EXPECT_EQ(CPoolRecord::s_nExits.load(), 2);
    EXPECT_EQ(harness.m_Queue.PendingCount(), 1);
}

// Fails a few takes, then hands out one close request; records the arguments.
class CFlakyQueue : public CThreadPoolQueue {
  public:
    BOOL GetRequest(CThreadPoolRequest& request, int nThreadIndex, DWORD dwMilliseconds,
                    BOOL bLock) override {
        EXPECT_EQ(nThreadIndex, 6);
        EXPECT_EQ(dwMilliseconds, INFINITE);
        EXPECT_EQ(bLock, TRUE);
        // Calls 1 to 3 fail and call 4 delivers the close request, hence the count of 4 in the
        // test below.
        if (++m_nCalls <= 3) {
            return FALSE;
        }
        request = MakeRequest(THREADPOOL_CLOSE_REQUEST);
        return TRUE;
    }
    int m_nCalls = 0;
};

TEST_F(CThreadPoolClientTest, FailedTakesDoNotEndTheLoop) {
    CFlakyQueue queue;
    CIdleWorkers idleWorkers([] {}, [] {}, 0);
    CTestClient client(CThreadPoolClient::CWorkerSetup{&queue, 6, &idleWorkers});
    // Called directly on the test's own thread, so the loop must return by itself once it takes
    // the close request.
    client.ProcessRequests();
    EXPECT_EQ(queue.m_nCalls, 4);
    EXPECT_EQ(client.m_nHandled.load(), 0);
}

}  // namespace
