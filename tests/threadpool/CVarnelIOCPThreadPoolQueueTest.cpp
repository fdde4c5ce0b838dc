/*
 * Checks that the queue deletes the records it still holds when it is destroyed, closed or created
 * anew. The tests post counted records and compare the number of destructions, so both a leak and
 * a double deletion change the result.
 */
#include <gtest/gtest.h>

#include "threadpool/CThreadPoolRequest.h"
#include "threadpool/CVarnelIOCPThreadPoolQueue.h"

namespace {

// Counts its own destructions, standing in for a connection record.
struct CCountedRecord {
    // A plain counter is enough, since records are created and deleted on the test thread only.
    ~CCountedRecord() { ++s_nDestroyed; }
    static inline int s_nDestroyed = 0;
};

CThreadPoolRequest Request(DWORD dwKind, void* pData) {
    CThreadPoolRequest request;
    request.m_dwKind = dwKind;
    request.m_pData = pData;
    return request;
}

class VarnelIOCPQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { CCountedRecord::s_nDestroyed = 0; }

    // Three work requests with records, one without, one close request.
    static void Fill(CThreadPoolQueue& queue) {
        // The queue takes over each posted record. Of the five requests only these three carry
        // one, so they alone affect the count.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(queue.PostRequest(Request(THREADPOOL_WORK_REQUEST, new CCountedRecord),
                                          INFINITE, TRUE));
        }
        ASSERT_TRUE(queue.PostRequest(Request(THREADPOOL_WORK_REQUEST, nullptr), INFINITE, TRUE));
        ASSERT_TRUE(queue.PostRequest(Request(THREADPOOL_CLOSE_REQUEST, nullptr), INFINITE, TRUE));
    }
};

TEST_F(VarnelIOCPQueueTest, DestructionFreesTheRecordsStillQueued) {
    {
        // The inner scope ends the queue's life before the final count: one record deleted by the
        // taker plus two by the queue make three.
        CVarnelIOCPThreadPoolQueue<CCountedRecord> queue;
        ASSERT_TRUE(queue.Create(2));
        Fill(queue);
        CThreadPoolRequest taken;
        ASSERT_TRUE(queue.GetRequest(taken, -1, 0, TRUE));
        delete static_cast<CCountedRecord*>(taken.m_pData);  // the taker owns it now
        EXPECT_EQ(CCountedRecord::s_nDestroyed, 1);
    }
    EXPECT_EQ(CCountedRecord::s_nDestroyed, 3);
}

TEST_F(VarnelIOCPQueueTest, CloseAndRecreateFreeTheRecordsStillQueued) {
    CVarnelIOCPThreadPoolQueue<CCountedRecord> queue;
    ASSERT_TRUE(queue.Create(2));
    Fill(queue);
    EXPECT_TRUE(queue.Close());
    EXPECT_EQ(CCountedRecord::s_nDestroyed, 3);
    EXPECT_FALSE(queue.IsCreated());

    ASSERT_TRUE(queue.Create(2));
    Fill(queue);
    // Creating a queue that is still open must first free its old content, which raises the count
    // from 3 to 6.
    ASSERT_TRUE(queue.Create(2));
    EXPECT_EQ(CCountedRecord::s_nDestroyed, 6);
    CThreadPoolRequest taken;
    EXPECT_FALSE(queue.GetRequest(taken, -1, 0, TRUE));  // the new port starts empty
}

}  // namespace
