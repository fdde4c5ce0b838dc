#include "threadpool/CThreadPoolQueue.h"

#include <gtest/gtest.h>

#include "ThreadPoolTestSupport.h"

TEST(CThreadPoolRequestTest, DefaultIsAnUndirectedWorkRequestWithoutPayload) {
    const CThreadPoolRequest request;
    EXPECT_EQ(request.m_bDirected, FALSE);
    EXPECT_EQ(request.m_nThreadIndex, -1);
    EXPECT_EQ(request.m_pData, nullptr);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_WORK_REQUEST);
    EXPECT_EQ(THREADPOOL_CLOSE_REQUEST, 0u);
    EXPECT_EQ(THREADPOOL_WORK_REQUEST, 1u);
}

TEST(CThreadPoolRequestTest, CopiesByValue) {
    int nPayload = 0;
    const CThreadPoolRequest original = MakeRequest(THREADPOOL_CLOSE_REQUEST, &nPayload, 4);
    CThreadPoolRequest copy;
    copy = original;
    EXPECT_EQ(copy.m_bDirected, TRUE);
    EXPECT_EQ(copy.m_nThreadIndex, 4);
    EXPECT_EQ(copy.m_pData, &nPayload);
    EXPECT_EQ(copy.m_dwKind, THREADPOOL_CLOSE_REQUEST);
}

TEST(CThreadPoolQueueTest, EveryBaseOperationFails) {
    CThreadPoolQueue queue;
    CThreadPoolRequest request;
    CTestHandle hAbort(NewEvent(TRUE));
    EXPECT_EQ(queue.Create(4), FALSE);
    EXPECT_EQ(queue.PostRequest(request, 0, TRUE), FALSE);
    EXPECT_EQ(queue.PostRequest(request, 0, TRUE, hAbort), FALSE);
    EXPECT_EQ(queue.AddRequest(request, TRUE), FALSE);
    EXPECT_EQ(queue.GetRequest(request, 0, 0, TRUE), FALSE);
    EXPECT_EQ(queue.IsCreated(), FALSE);
    EXPECT_EQ(queue.SupportsDirectedRequests(), FALSE);
}
