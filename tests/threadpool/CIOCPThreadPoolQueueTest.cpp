#include "threadpool/CIOCPThreadPoolQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadPoolTestSupport.h"

namespace {

class CIOCPQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_Queue.Create(2)); }

    CIOCPThreadPoolQueue m_Queue;
    int m_Payloads[4] = {};
};

TEST_F(CIOCPQueueTest, RequestsComeOutInPostingOrderWithKindAndPayload) {
    const CThreadPoolRequest posted[] = {
        MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0]),
        MakeRequest(THREADPOOL_CLOSE_REQUEST),
        MakeRequest(7, &m_Payloads[1]),
        MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[2]),
    };
    for (const CThreadPoolRequest& request : posted) {
        ASSERT_TRUE(m_Queue.PostRequest(request, INFINITE, TRUE));
    }
    for (const CThreadPoolRequest& expected : posted) {
        CThreadPoolRequest request = MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 5);
        ASSERT_TRUE(m_Queue.GetRequest(request, 5, 0, TRUE));
        EXPECT_EQ(request.m_dwKind, expected.m_dwKind);
        EXPECT_EQ(request.m_pData, expected.m_pData);
        EXPECT_EQ(request.m_bDirected, FALSE);
        EXPECT_EQ(request.m_nThreadIndex, -1);
    }
}

TEST_F(CIOCPQueueTest, DirectedRequestsAreRefused) {
    const CThreadPoolRequest directed = MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0], 0);
    EXPECT_FALSE(m_Queue.PostRequest(directed, INFINITE, TRUE));
    EXPECT_FALSE(m_Queue.AddRequest(directed, TRUE));
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 1), 0, TRUE));
    CThreadPoolRequest request;
    EXPECT_FALSE(m_Queue.GetRequest(request, 0, 0, TRUE));
    EXPECT_FALSE(m_Queue.SupportsDirectedRequests());
}

TEST_F(CIOCPQueueTest, AddRequestQueuesLikePost) {
    ASSERT_TRUE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[3]), TRUE));
    CThreadPoolRequest request;
    ASSERT_TRUE(m_Queue.GetRequest(request, 0, 0, TRUE));
    EXPECT_EQ(request.m_pData, &m_Payloads[3]);
}

TEST_F(CIOCPQueueTest, GetWithTimeOutZeroOnEmptyPortFailsAtOnceAndKeepsTheRecord) {
    CThreadPoolRequest request = MakeRequest(THREADPOOL_CLOSE_REQUEST, &m_Payloads[0], 3);
    const CStopwatch watch;
    EXPECT_FALSE(m_Queue.GetRequest(request, 3, 0, TRUE));
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_CLOSE_REQUEST);
    EXPECT_EQ(request.m_pData, &m_Payloads[0]);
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
            pTaken = request.m_pData;
        }
    });
    ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[1]), 0, TRUE));
    worker.join();
    EXPECT_EQ(pTaken.load(), &m_Payloads[1]);
}

TEST_F(CIOCPQueueTest, EachRequestIsTakenByExactlyOneWorker) {
    constexpr int COUNT = 2000;
    constexpr int WORKERS = 4;
    std::vector<int> ids(COUNT);
    std::vector<std::atomic<int>> taken(COUNT);
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&] {
            CThreadPoolRequest request;
            while (m_Queue.GetRequest(request, 0, SOON_MS, TRUE) &&
                   request.m_dwKind != THREADPOOL_CLOSE_REQUEST) {
                taken[*static_cast<int*>(request.m_pData)].fetch_add(1);
            }
        });
    }
    for (int i = 0; i < COUNT; ++i) {
        ids[i] = i;
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &ids[i]), 0, TRUE));
    }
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
    EXPECT_TRUE(queue.Close());
}

TEST(CIOCPQueueCreateTest, CreateOnCreatedQueueDropsWhatWasQueued) {
    CIOCPThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(1));
    ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    ASSERT_TRUE(queue.Create(1));
    CThreadPoolRequest request;
    EXPECT_FALSE(queue.GetRequest(request, 0, 0, TRUE));
}

}  // namespace
