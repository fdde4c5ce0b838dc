/*
 * Checks the defaults of a request record, the way a move carries its payload along, and that the
 * queue base class answers FALSE to each operation, so a derived queue has to override those it
 * supports.
 */
#include "threadpool/CThreadPoolQueue.h"

#include <gtest/gtest.h>

#include <utility>

#include "ThreadPoolTestSupport.h"

TEST(CThreadPoolRequestTest, DefaultIsAnUndirectedWorkRequestWithoutPayload) {
    const CThreadPoolRequest request;
    EXPECT_EQ(request.m_bDirected, FALSE);
    EXPECT_EQ(request.m_nThreadIndex, -1);
    EXPECT_EQ(request.m_pData, nullptr);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_WORK_REQUEST);
    // Pins the numeric values of the kinds, so renumbering them fails here.
    EXPECT_EQ(THREADPOOL_CLOSE_REQUEST, 0u);
    EXPECT_EQ(THREADPOOL_WORK_REQUEST, 1u);
}

TEST(CThreadPoolRequestTest, MovesWithItsPayloadAndFreesIt) {
    CTestPayload::s_nDestroyed = 0;
    int nTarget = 0;
    {
        CThreadPoolRequest original = MakeRequest(THREADPOOL_CLOSE_REQUEST, &nTarget, 4);
        CThreadPoolRequest moved;
        moved = std::move(original);
        EXPECT_EQ(moved.m_bDirected, TRUE);
        EXPECT_EQ(moved.m_nThreadIndex, 4);
        EXPECT_EQ(TargetOf(moved), &nTarget);
        EXPECT_EQ(moved.m_dwKind, THREADPOOL_CLOSE_REQUEST);
        // The assignment must hand the payload over, not free it. Both records die at the end of
        // the block, yet the count then reads 1, since only one of them still owned the payload.
        EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 0);
    }
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 1);
}

TEST(CThreadPoolQueueTest, EveryBaseOperationFails) {
    CThreadPoolQueue queue;
    CThreadPoolRequest request;
    CTestHandle hAbort(NewEvent(TRUE));
    EXPECT_EQ(queue.Create(4), FALSE);
    EXPECT_EQ(queue.PostRequest(CThreadPoolRequest(), 0, TRUE), FALSE);
    EXPECT_EQ(queue.PostRequest(CThreadPoolRequest(), 0, TRUE, hAbort), FALSE);
    EXPECT_EQ(queue.AddRequest(CThreadPoolRequest(), TRUE), FALSE);
    EXPECT_EQ(queue.GetRequest(request, 0, 0, TRUE), FALSE);
    EXPECT_EQ(queue.IsCreated(), FALSE);
    EXPECT_EQ(queue.SupportsDirectedRequests(), FALSE);
}
