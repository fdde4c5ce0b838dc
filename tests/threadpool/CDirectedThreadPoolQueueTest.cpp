/*
 * Checks a bounded queue that hands requests to numbered workers, each request addressed to one
 * worker or to any. Posting takes room from the addressing concerned and taking gives it back;
 * both can fail at once, wait for a time or wait without end, and a post can also be ended by an
 * abort event. The TRUE passed to most calls has the queue take its own lock, while FALSE is for a
 * caller already holding it. Payload addresses serve as identities to check order, and a count of
 * destroyed payloads shows who owns them. The concurrency test runs producers and workers together
 * to show that nothing is lost or delivered twice.
 */
#include "threadpool/CDirectedThreadPoolQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadPoolTestSupport.h"

namespace {

class CDirectedQueueTest : public ::testing::Test {
  protected:
    // A failed assertion here makes GoogleTest skip the test body, so no test runs on a queue that
    // was not created.
    void SetUp() override { ASSERT_TRUE(m_Queue.Create(QUEUE_SIZE)); }

    // Takes one request for the worker without waiting; null payload if none.
    void* Take(int nThreadIndex) {
        // A request with a null payload would also give null, so the tests calling this queue real
        // payloads.
        CThreadPoolRequest request = MakeRequest(THREADPOOL_WORK_REQUEST);
        if (!m_Queue.GetRequest(request, nThreadIndex, 0, TRUE)) {
            return nullptr;
        }
        return TargetOf(request);
    }

    static constexpr int QUEUE_SIZE = 4;
    CCountingDirectedQueue m_Queue;
    // Only the addresses matter. Index 7 marks the request posted beyond the four that fit.
    int m_Payloads[8] = {};
};

TEST_F(CDirectedQueueTest, WorkerTakesItsDirectedRequestsOldestFirstBeforeUndirected) {
    ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0]), 0, TRUE));
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[1], 3), 0, TRUE));
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[2], 3), 0, TRUE));

    // Posted as 0, 1, 2 but taken as 1, 2, 0: the worker's own requests pass the older undirected
    // one and keep their order among themselves.
    EXPECT_EQ(Take(3), &m_Payloads[1]);
    EXPECT_EQ(Take(3), &m_Payloads[2]);
    EXPECT_EQ(Take(3), &m_Payloads[0]);
    EXPECT_EQ(m_Queue.PendingCount(), 0);
}

TEST_F(CDirectedQueueTest, OtherWorkerTakesOnlyTheUndirectedRequest) {
    ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0]), 0, TRUE));
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[1], 3), 0, TRUE));
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[2], 3), 0, TRUE));

    EXPECT_EQ(Take(2), &m_Payloads[0]);
    // Two requests are still queued, but both are for worker 3, so worker 2 finds nothing.
    EXPECT_EQ(Take(2), nullptr);
    EXPECT_EQ(Take(3), &m_Payloads[1]);
    EXPECT_EQ(Take(3), &m_Payloads[2]);
}

TEST_F(CDirectedQueueTest, TakenRequestIsCopiedWhole) {
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, &m_Payloads[0], 1), 0, TRUE));
    // Starts out empty, so the values checked below must come from the queue.
    CThreadPoolRequest request;
    ASSERT_TRUE(m_Queue.GetRequest(request, 1, 0, TRUE));
    EXPECT_EQ(request.m_bDirected, TRUE);
    EXPECT_EQ(request.m_nThreadIndex, 1);
    EXPECT_EQ(TargetOf(request), &m_Payloads[0]);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_CLOSE_REQUEST);
}

TEST_F(CDirectedQueueTest, EachAddressingHasItsOwnRoom) {
    struct SCase {
        const char* pszName;
        // -1 stands for any worker.
        int nDirectedTo;
    };
    const SCase cases[] = {{"undirected", -1}, {"worker 0", 0}, {"worker 3", 3}};
    // Nothing is taken between the cases. Each addressing accepts four and refuses the fifth, so a
    // queue created with size 4 ends up holding 12.
    for (const SCase& testCase : cases) {
        SCOPED_TRACE(testCase.pszName);
        for (int i = 0; i < QUEUE_SIZE; ++i) {
            EXPECT_TRUE(m_Queue.PostRequest(
                MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, testCase.nDirectedTo), 0, TRUE));
        }
        EXPECT_FALSE(m_Queue.PostRequest(
            MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, testCase.nDirectedTo), 0, TRUE));
    }
    EXPECT_EQ(m_Queue.PendingCount(), 3 * QUEUE_SIZE);
}

TEST_F(CDirectedQueueTest, PostWithTimeOutZeroOnFullQueueFailsAtOnce) {
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    }
    const CStopwatch watch;
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    // A loose limit that only tells an immediate failure from a wait.
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_EQ(m_Queue.PendingCount(), QUEUE_SIZE);
}

TEST_F(CDirectedQueueTest, InfinitePostOnFullQueueReturnsOnceAWorkerHasTakenOne) {
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        ASSERT_TRUE(
            m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[i]), 0, TRUE));
    }
    // Manual-reset, so the signal stays set until the test looks for it.
    CTestHandle hPosted(NewEvent(TRUE));
    std::atomic<BOOL> bResult{FALSE};
    std::thread producer([&] {
        bResult = m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[7]),
                                      INFINITE, TRUE);
        SetEvent(hPosted);
    });
    // The time-out shows that the producer is still held up, so the room it gets later can only
    // come from the take below.
    EXPECT_EQ(WaitForSingleObject(hPosted, BRIEF_MS), WAIT_TIMEOUT);
    EXPECT_EQ(Take(0), &m_Payloads[0]);
    EXPECT_EQ(WaitForSingleObject(hPosted, SOON_MS), WAIT_OBJECT_0);
    producer.join();
    EXPECT_TRUE(bResult);
    // The late request queues behind the three left from the first fill, so it comes out last.
    for (int i = 1; i < QUEUE_SIZE; ++i) {
        EXPECT_EQ(Take(0), &m_Payloads[i]);
    }
    EXPECT_EQ(Take(0), &m_Payloads[7]);
}

// AddRequest has no time-out to wait with; without room it must fail and leave both the count and
// the order alone.
TEST_F(CDirectedQueueTest, AddRequestPastTheRoomFailsAndLeavesTheListAsItWas) {
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        ASSERT_TRUE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[i]), TRUE));
    }
    EXPECT_FALSE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[7]), TRUE));
    EXPECT_EQ(m_Queue.PendingCount(), QUEUE_SIZE);
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        EXPECT_EQ(Take(1), &m_Payloads[i]);
    }
    EXPECT_EQ(Take(1), nullptr);
}

TEST_F(CDirectedQueueTest, GetWithTimeOutZeroOnEmptyQueueFailsAtOnceAndKeepsTheRecord) {
    // Filled with recognisable values, so that a failed take which wrote to the record would show.
    CThreadPoolRequest request = MakeRequest(THREADPOOL_CLOSE_REQUEST, &m_Payloads[0], 2);
    const CStopwatch watch;
    EXPECT_FALSE(m_Queue.GetRequest(request, 2, 0, TRUE));
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_EQ(TargetOf(request), &m_Payloads[0]);
    EXPECT_EQ(request.m_dwKind, THREADPOOL_CLOSE_REQUEST);
    EXPECT_EQ(request.m_nThreadIndex, 2);
}

TEST_F(CDirectedQueueTest, GetWithTimeOutWaitsThatLong) {
    CThreadPoolRequest request;
    const CStopwatch watch;
    EXPECT_FALSE(m_Queue.GetRequest(request, 0, 100, TRUE));
    // 10 ms under the time-out asked for, to allow for timer granularity.
    EXPECT_GE(watch.ElapsedMs(), 90);
}

// The post may come before or after the worker starts to wait; the worker must get the request
// either way.
TEST_F(CDirectedQueueTest, InfiniteGetReturnsWhenARequestArrives) {
    std::atomic<void*> pTaken{nullptr};
    std::thread worker([&] {
        CThreadPoolRequest request;
        if (m_Queue.GetRequest(request, 1, INFINITE, TRUE)) {
            pTaken = TargetOf(request);
        }
    });
    ASSERT_TRUE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[5], 1), 0, TRUE));
    worker.join();
    EXPECT_EQ(pTaken.load(), &m_Payloads[5]);
}

// Twelve requests pass through four places. If a take kept its room, the first post of the second
// round would fail, as it does not wait.
TEST_F(CDirectedQueueTest, TakingARequestGivesItsRoomBack) {
    for (int nRound = 0; nRound < 3; ++nRound) {
        for (int i = 0; i < QUEUE_SIZE; ++i) {
            ASSERT_TRUE(
                m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 2), 0, TRUE));
        }
        for (int i = 0; i < QUEUE_SIZE; ++i) {
            CThreadPoolRequest request;
            ASSERT_TRUE(m_Queue.GetRequest(request, 2, 0, TRUE));
        }
    }
}

// Covers the calls that leave locking to the caller. The lock is held from the first call to the
// last, so the positions found stay valid in between.
TEST_F(CDirectedQueueTest, UnlockedCallsUnderTheCallersLock) {
    CCriticalSection& lock = m_Queue.Lock();
    lock.Lock();
    EXPECT_TRUE(m_Queue.AddRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_Payloads[0], 1), FALSE));
    // The searches give a position in the list, or -1 when nothing matches. The only entry is for
    // worker 1, so neither worker 0 nor the undirected search finds it.
    EXPECT_EQ(m_Queue.FindDirectedRequest(1), 0);
    EXPECT_EQ(m_Queue.FindDirectedRequest(0), -1);
    EXPECT_EQ(m_Queue.FindUndirectedRequest(), -1);
    EXPECT_EQ(m_Queue.PendingCount(), 1);  // the lock is recursive
    CThreadPoolRequest request;
    EXPECT_TRUE(m_Queue.GetRequest(request, 1, 0, FALSE));
    lock.Unlock();
    EXPECT_EQ(TargetOf(request), &m_Payloads[0]);
}

TEST(CDirectedQueueCreateTest, CreateZeroFails) {
    CDirectedThreadPoolQueue queue;
    // Cleared first, so that the code checked below must have been set by Create.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(queue.Create(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(queue.IsCreated());
}

// A rejected size does not leave the old queue in use: after the failed call there is no queue at
// all.
TEST(CDirectedQueueCreateTest, FailedCreateLeavesAnEarlierQueueClosed) {
    CDirectedThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(2));
    EXPECT_FALSE(queue.Create(-1));
    EXPECT_FALSE(queue.IsCreated());
}

TEST(CDirectedQueueCreateTest, CreateOnCreatedQueueDiscardsWhatWasQueued) {
    CCountingDirectedQueue queue;
    EXPECT_FALSE(queue.IsCreated());
    ASSERT_TRUE(queue.Create(2));
    EXPECT_TRUE(queue.IsCreated());
    ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    ASSERT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 1), 0, TRUE));

    ASSERT_TRUE(queue.Create(3));
    EXPECT_EQ(queue.PendingCount(), 0);
    CThreadPoolRequest request;
    // Worker 1 could have taken either of the two earlier requests, so this failure shows that
    // both are gone.
    EXPECT_FALSE(queue.GetRequest(request, 1, 0, TRUE));
    // The new size counts, not the old one: three fit and the fourth is refused.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    }
    EXPECT_FALSE(queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    EXPECT_TRUE(queue.Close());
    EXPECT_FALSE(queue.IsCreated());
    // Closing a queue that is already closed succeeds as well.
    EXPECT_TRUE(queue.Close());
}

TEST(CDirectedQueueCreateTest, SupportsDirectedRequests) {
    CDirectedThreadPoolQueue queue;
    EXPECT_TRUE(queue.SupportsDirectedRequests());
}

// Three producers post 400 requests each, numbered 0 to 1199, and every number must be counted
// once. With a size of 4 the producers often have to wait for room, so posting and taking overlap.
TEST(CDirectedQueueConcurrencyTest, EveryRequestIsTakenByExactlyOneWorker) {
    constexpr int WORKERS = 4;
    constexpr int PRODUCERS = 3;
    constexpr int PER_PRODUCER = 400;
    CCountingDirectedQueue queue;
    ASSERT_TRUE(queue.Create(WORKERS));
    std::vector<std::atomic<int>> taken(PRODUCERS * PER_PRODUCER);
    std::vector<int> ids(PRODUCERS * PER_PRODUCER);
    std::atomic<int> nTakenTotal{0};
    CTestHandle hAllTaken(NewEvent(TRUE));

    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                const int nId = p * PER_PRODUCER + i;
                // Written before the post that hands its address to a worker. Each producer has
                // its own range, so no two of them write the same element.
                ids[nId] = nId;
                // Directed to one worker or to any, alternately.
                const int nTarget = (i % 2 == 0) ? -1 : i % WORKERS;
                // Even i goes to any worker, odd i to worker 1 or 3: 5 % 4 is 1 and 7 % 4 is 3.
                // Workers 0 and 2 therefore get only undirected requests until their close
                // request.
                queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &ids[nId], nTarget),
                                  INFINITE, TRUE);
            }
        });
    }
    for (int w = 0; w < WORKERS; ++w) {
        threads.emplace_back([&, w] {
            CThreadPoolRequest request;
            // A worker also stops when nothing arrives within SOON_MS, so a lost request fails the
            // counts below instead of hanging the test.
            while (queue.GetRequest(request, w, SOON_MS, TRUE) &&
                   request.m_dwKind != THREADPOOL_CLOSE_REQUEST) {
                const int nId = *static_cast<int*>(TargetOf(request));
                taken[nId].fetch_add(1);
                if (request.m_bDirected) {
                    EXPECT_EQ(request.m_nThreadIndex, w);
                }
                // fetch_add returns the value before the addition, so exactly one worker sees the
                // total reach 1200 and sets the event.
                if (nTakenTotal.fetch_add(1) + 1 == PRODUCERS * PER_PRODUCER) {
                    SetEvent(hAllTaken);
                }
            }
        });
    }
    for (int p = 0; p < PRODUCERS; ++p) {
        threads[p].join();
    }
    // A worker takes its close request before undirected work, so the close
    // requests go in only once everything is taken.
    EXPECT_EQ(WaitForSingleObject(hAllTaken, SOON_MS), WAIT_OBJECT_0);
    // Each close request is directed, since a worker leaves after one and must not take another's.
    for (int w = 0; w < WORKERS; ++w) {
        queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, w), INFINITE, TRUE);
    }
    for (int w = 0; w < WORKERS; ++w) {
        // The producers were added first, so worker w is at index 3 + w.
        threads[PRODUCERS + w].join();
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        // 0 would mean a lost request, 2 one handed out twice.
        EXPECT_EQ(taken[i].load(), 1) << "request " << i;
    }
    EXPECT_EQ(queue.PendingCount(), 0);
}

// The wait for room may also be ended by an abort event.
class CDirectedQueueAbortTest : public CDirectedQueueTest {
  protected:
    // Uses up the undirected room only. A failed assertion in here ends this helper, not the test
    // that called it.
    void Fill() {
        for (int i = 0; i < QUEUE_SIZE; ++i) {
            ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
        }
    }
};

TEST_F(CDirectedQueueAbortTest, SignalledEventAbortsTheWaitOnAFullQueue) {
    struct SCase {
        const char* pszName;
        BOOL bManualReset;
        DWORD dwMilliseconds;
    };
    const SCase cases[] = {
        {"auto-reset, infinite", FALSE, INFINITE},
        {"manual-reset, infinite", TRUE, INFINITE},
        {"auto-reset, time-out", FALSE, 5000},
    };
    Fill();
    for (const SCase& testCase : cases) {
        SCOPED_TRACE(testCase.pszName);
        CTestHandle hAbort(NewEvent(testCase.bManualReset));
        // Signalled before the post, so even an infinite wait has to end at once.
        SetEvent(hAbort);
        // Keeps the error of the previous case from passing for this one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST),
                                         testCase.dwMilliseconds, TRUE, hAbort));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(m_Queue.PendingCount(), QUEUE_SIZE);
        // A wait that an auto-reset event satisfies also resets it, so the aborted post has used
        // up the signal; a manual-reset event stays set.
        const DWORD dwStillSignalled = testCase.bManualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        EXPECT_EQ(WaitForSingleObject(hAbort, 0), dwStillSignalled);
    }
}

TEST_F(CDirectedQueueAbortTest, AbortEndsAWaitInProgress) {
    Fill();
    CTestHandle hAbort(NewEvent(FALSE));
    CTestHandle hReturned(NewEvent(TRUE));
    // Starts as the opposite of the expected result, so a producer that never stored one would be
    // noticed.
    std::atomic<BOOL> bResult{TRUE};
    std::atomic<DWORD> dwError{0};
    std::thread producer([&] {
        bResult = m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, -1), INFINITE,
                                      TRUE, hAbort);
        // The last error belongs to the thread, so it must be read here and not in the test's own
        // thread.
        dwError = GetLastError();
        SetEvent(hReturned);
    });
    // Shows that the producer is waiting before the abort is signalled.
    EXPECT_EQ(WaitForSingleObject(hReturned, BRIEF_MS), WAIT_TIMEOUT);
    SetEvent(hAbort);
    EXPECT_EQ(WaitForSingleObject(hReturned, SOON_MS), WAIT_OBJECT_0);
    producer.join();
    EXPECT_FALSE(bResult);
    EXPECT_EQ(dwError.load(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(m_Queue.PendingCount(), QUEUE_SIZE);
    // The room is still all taken by the queued requests.
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
}

TEST_F(CDirectedQueueAbortTest, RoomThatIsThereWinsOverTheAbort) {
    CTestHandle hAbort(NewEvent(FALSE));
    SetEvent(hAbort);
    EXPECT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 2), INFINITE,
                                    TRUE, hAbort));
    EXPECT_EQ(m_Queue.PendingCount(), 1);
    // The auto-reset event is still signalled, so the successful post did not consume it.
    EXPECT_EQ(WaitForSingleObject(hAbort, 0), WAIT_OBJECT_0);
}

TEST_F(CDirectedQueueAbortTest, TimeOutWithAnUnsignalledAbortEventIsNoAbort) {
    Fill();
    CTestHandle hAbort(NewEvent(FALSE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 50, TRUE, hAbort));
    // Both endings return FALSE, so the last error is how a caller tells an abort from a time-out.
    EXPECT_NE(GetLastError(), ERROR_OPERATION_ABORTED);
}

// The wait for one worker's room can be aborted like the undirected one. The last post succeeds
// with the event still set, because it finds room.
TEST_F(CDirectedQueueAbortTest, DirectedRoomIsAbortedToo) {
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 1), 0, TRUE));
    }
    CTestHandle hAbort(NewEvent(TRUE));
    SetEvent(hAbort);
    EXPECT_FALSE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, nullptr, 1), INFINITE,
                                     TRUE, hAbort));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // Undirected room is unaffected.
    EXPECT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE, hAbort));
}

// The queue owns the payloads of the requests it holds.
class CDirectedQueuePayloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The count is static and carries over from earlier tests, so it starts again for each
        // one.
        CTestPayload::s_nDestroyed = 0;
        ASSERT_TRUE(m_Queue.Create(4));
    }

    // Payloads on work requests for any worker and for one, and a close request.
    void Fill() {
        // Two of the four requests have a target, and only those add to the destroyed count, so
        // freeing a filled queue raises it by 2.
        ASSERT_TRUE(
            m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[0]), 0, TRUE));
        ASSERT_TRUE(
            m_Queue.PostRequest(MakeRequest(THREADPOOL_CLOSE_REQUEST, nullptr, 0), 0, TRUE));
        ASSERT_TRUE(
            m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[1], 2), 0, TRUE));
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    }

    int m_nTargets[2] = {};
    CCountingDirectedQueue m_Queue;
};

TEST_F(CDirectedQueuePayloadTest, DestructionFreesThePayloadsStillQueued) {
    {
        // The inner block ends the queue's life before the count is read again.
        CCountingDirectedQueue queue;
        ASSERT_TRUE(queue.Create(4));
        ASSERT_TRUE(
            queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[0]), 0, TRUE));
        ASSERT_TRUE(
            queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[1], 3), 0, TRUE));
        EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 0);
    }
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 2);
}

TEST_F(CDirectedQueuePayloadTest, CloseAndRecreateFreeThePayloadsStillQueued) {
    Fill();
    EXPECT_TRUE(m_Queue.Close());
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 2);
    ASSERT_TRUE(m_Queue.Create(4));
    Fill();
    // Creating over a filled queue frees its payloads just as Close does, taking the count from 2
    // to 4.
    ASSERT_TRUE(m_Queue.Create(4));
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 4);
    EXPECT_EQ(m_Queue.PendingCount(), 0);
}

TEST_F(CDirectedQueuePayloadTest, TakenPayloadsBelongToTheTaker) {
    Fill();
    CThreadPoolRequest request;
    ASSERT_TRUE(m_Queue.GetRequest(request, 2, 0, TRUE));
    EXPECT_TRUE(m_Queue.Close());
    // Two payloads were queued and worker 2 took one, so Close frees only the other.
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 1);
    EXPECT_EQ(TargetOf(request), &m_nTargets[1]);
    // Assigning an empty request releases the payload the taker held, and only then does the count
    // reach 2.
    request = CThreadPoolRequest();
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 2);
}

// A failed post still consumes the request: its payload is destroyed, not left for the caller to
// post again.
TEST_F(CDirectedQueuePayloadTest, ARequestWithoutRoomIsFreed) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST), 0, TRUE));
    }
    EXPECT_FALSE(
        m_Queue.PostRequest(MakeRequest(THREADPOOL_WORK_REQUEST, &m_nTargets[0]), 0, TRUE));
    EXPECT_EQ(CTestPayload::s_nDestroyed.load(), 1);
}

}  // namespace
