/*
 * Checks a thread pool queue that sits on an I/O completion port: order of delivery, refusal of
 * directed requests, timeouts, handover between threads and ownership of payloads. Requests go in
 * through PostRequest or AddRequest and come out through GetRequest, mostly with a timeout of 0 so
 * that an empty port fails instead of hanging the test. The first fixture supplies an open queue
 * and addresses to recognise requests by. The second watches a static count of destroyed payloads,
 * so its tests must account for each payload they post.
 */
#include "threadpool/CIOCPThreadPoolQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadPoolTestSupport.h"

namespace {

class CIOCPQueueTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a queue that
    // failed to open.
    void SetUp() override { ASSERT_TRUE(m_Queue.Create(2)); }

    CIOCPThreadPoolQueue m_Queue;
    // Only the addresses matter: tests post a pointer to an element and compare pointers
    // afterwards.
    int m_Payloads[4] = {};
};

TEST_F(CIOCPQueueTest, RequestsComeOutInPostingOrderWithKindAndPayload) {
    struct SPosted {
        DWORD dwKind;
        void* pTarget;
    };
    // The close request stands between work requests to show that it gets no priority here, and
    // kind 7, which is neither named kind, must pass through unchanged.
    const SPosted posted[] = {
        {THREADPOOL_WORK_REQUEST, &m_Payloads[0]},
        {THREADPOOL_CLOSE_REQUEST, nullptr},
        {7, &m_Payloads[1]},
        {THREADPOOL_WORK_REQUEST, &m_Payloads[2]},
    };
    for (const SPosted& request : posted) {
        ASSERT_TRUE(
            m_Queue.PostRequest(MakeRequest(request.dwKind, request.pTarget), INFINITE, TRUE));
    }
    for (const SPosted& expected : posted) {
        // Starts out directed at thread 5 with no target, so the checks below show that GetRequest
        // overwrites the old contents, turning the index from 5 back to -1.
        CThreadPoolRequest request = MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 5);
        ASSERT_TRUE(m_Queue.GetRequest(request, 5, 0, TRUE));
        EXPECT_EQ(request.m_dwKind, expected.dwKind);
        EXPECT_EQ(TargetOf(request), expected.pTarget);
        EXPECT_EQ(request.m_bDirected, FALSE);
        EXPECT_EQ(request.m_nThreadIndex, -1);
    }
}

TEST_F(CIOCPQueueTest, DirectedRequestsAreRefused) {
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0], 0),
                                     INFINITE, TRUE));
    EXPECT_FALSE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0], 0), TRUE));
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 1), 0, TRUE));
    CThreadPoolRequest request;
    // A refused request must not reach the port either: after three refusals there is still
    // nothing to take.
    EXPECT_FALSE(m_Queue.GetRequest(request, 0, 0, TRUE));
    EXPECT_FALSE(m_Queue.SupportsDirectedRequests());
}

TEST_F(CIOCPQueueTest, AddRequestQueuesLikePost) {
    ASSERT_TRUE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[3]), TRUE));
    CThreadPoolRequest request;
    ASSERT_TRUE(m_Queue.GetRequest(request, 0, 0, TRUE));
    EXPECT_EQ(TargetOf(request), &m_Payloads[3]);
}

TEST_F(CIOCPQueueTest, GetWithTimeOutZeroOnEmptyPortFailsAtOnceAndKeepsTheRecord) {
    // Filled with values that differ from a default request, so a failed take that wrote to the
    // record would show.
    CThreadPoolRequest request = MakeRequest(THREADPOOL_CLOSE_REQUEST, &m_Payloads[0], 3);
    const CStopwatch watch;
    EXPECT_FALSE(m_Queue.GetRequest(request, 3, 0, TRUE));
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_CLOSE_REQUEST);
    EXPECT_EQ(TargetOf(request), &m_Payloads[0]);
    EXPECT_EQ(request.m_bDirected, TRUE);
    EXPECT_EQ(request.m_nThreadIndex, 3);
}

TEST_F(CIOCPQueueTest, PostingNeverBlocks) {
    constexpr int COUNT = 20000;  // far beyond the concurrency value of 2
    const CStopwatch watch;
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), INFINITE, TRUE));
    }
    EXPECT_LT(watch.ElapsedMs(), 5000);
    CThreadPoolRequest request;
    int nTaken = 0;
    // The limit of COUNT + 1 leaves room for one request too many: a duplicate gives 20001, a lost
    // request ends the loop early with fewer than 20000.
    while (nTaken < COUNT + 1 && m_Queue.GetRequest(request, 0, 0, TRUE)) {
        ++nTaken;
    }
    EXPECT_EQ(nTaken, COUNT);
}

TEST_F(CIOCPQueueTest, InfiniteGetReturnsWhenARequestArrives) {
    std::atomic<void*> pTaken{nullptr};
    std::thread worker([&] {
        CThreadPoolRequest request;
        if (m_Queue.GetRequest(request, 0, INFINITE, TRUE)) {
            pTaken = TargetOf(request);
        }
    });
    // May run before or after the worker starts to wait; both orders must pass, because the port
    // keeps the request until someone takes it.
    ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[1]), 0, TRUE));
    worker.join();
    EXPECT_EQ(pTaken.load(), &m_Payloads[1]);
}

TEST_F(CIOCPQueueTest, EachRequestIsTakenByExactlyOneWorker) {
    constexpr int COUNT = 2000;
    constexpr int WORKERS = 4;
    // Sized once and never grown, so the pointers posted below stay valid while the workers read
    // through them.
    std::vector<int> ids(COUNT);
    std::vector<std::atomic<int>> taken(COUNT);
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&] {
            CThreadPoolRequest request;
            while (m_Queue.GetRequest(request, 0, SOON_MS, TRUE) &&
                   request.m_dwKind != THREADPOOL_CLOSE_REQUEST) {
                taken[*static_cast<int*>(TargetOf(request))].fetch_add(1);
            }
        });
    }
    for (int i = 0; i < COUNT; ++i) {
        // Must be written before the post, since a worker may read it as soon as the request is
        // queued.
        ids[i] = i;
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &ids[i]), 0, TRUE));
    }
    // One close request per worker, posted behind all the work: a worker leaves its loop on the
    // first one it takes, so four requests end four workers.
    for (int w = 0; w < WORKERS; ++w) {
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST), 0, TRUE));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(taken[i].load(), 1) << "request " << i;
    }
}

TEST(CIOCPQueueCreateTest, CreateZeroSucceeds) {
    CIOCPThreadPoolQueue queue;
    EXPECT_FALSE(queue.IsCreated());
    EXPECT_TRUE(queue.Create(0));
    EXPECT_TRUE(queue.IsCreated());
    EXPECT_TRUE(queue.Close());
    EXPECT_FALSE(queue.IsCreated());
    // Closing a queue that is already closed counts as success.
    EXPECT_TRUE(queue.Close());
}

// The port holds the payloads of the packets it queues.
class CIOCPQueuePayloadTest : public ::testing::Test {
  protected:
    // The count is static and would otherwise carry over from the test before.
    void SetUp() override { CTestPayload::s_nDestroyed = 0; }

    // Three work requests with payloads, one without, one close request.
    void Fill(CThreadPoolQueue& queue) {
        for (int& nTarget : m_nTargets) {
            ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &nTarget), 0, TRUE));
        }
        ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
        ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST), 0, TRUE));
    }

    int m_nTargets[3] = {};
};

TEST_F(CIOCPQueuePayloadTest, DestructionFreesThePayloadsStillQueued) {
    {
        CIOCPThreadPoolQueue queue;
        ASSERT_TRUE(queue.Create(2));
        Fill(queue);
        CThreadPoolRequest taken;
        ASSERT_TRUE(queue.GetRequest(taken, -1, 0, TRUE));
        taken = CThreadPoolRequest();  // the taker owned it
        EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 1);
    }
    // One payload freed by the taker and two by the queue's destructor: 1 + 2 = 3.
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 3);
}

TEST_F(CIOCPQueuePayloadTest, CloseAndRecreateFreeThePayloadsStillQueued) {
    CIOCPThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(2));
    Fill(queue);
    EXPECT_TRUE(queue.Close());
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 3);
    EXPECT_FALSE(queue.IsCreated());

    ASSERT_TRUE(queue.Create(2));
    Fill(queue);
    // Create on an open queue replaces the port and frees what the old one held, so the count goes
    // from 3 to 6.
    ASSERT_TRUE(queue.Create(2));
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 6);
    CThreadPoolRequest taken;
    EXPECT_FALSE(queue.GetRequest(taken, -1, 0, TRUE));  // the new port starts empty
}

TEST_F(CIOCPQueuePayloadTest, ARefusedRequestIsFreed) {
    CIOCPThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(2));
    EXPECT_FALSE(
        queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[0], 1), 0, TRUE));
    // Checked while the queue is still open, so its destructor cannot be what freed the payload.
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 1);
}

}  // namespace
