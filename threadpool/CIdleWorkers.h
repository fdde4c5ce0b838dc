// How many of a pool's workers wait for a request, kept by the workers
// themselves, and whether a post has found none waiting: its work then waits
// for a worker. The post says so once a shortage, and at most once an
// interval; the first worker to wait again after that says that one is free,
// so that the two notices come in pairs and in that order.
//
// Any thread may use it; the count and the mark are one word changed only by
// interlocked calls, so that a worker freed while a post looks cannot slip
// between the look and the mark. The lock is taken only to give a notice, and
// guards the interval's clock.
#pragma once

#include <functional>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "net/sync/CRateLimit.h"

class CIdleWorkers {
  public:
    // onEveryWorkerBusy runs on the posting thread that finds a shortage,
    // onFreeAgain on the worker that ends it.
    CIdleWorkers(std::function<void()> onEveryWorkerBusy, std::function<void()> onFreeAgain,
                 DWORD dwNoticeInterval);
    CIdleWorkers(const CIdleWorkers&) = delete;
    CIdleWorkers& operator=(const CIdleWorkers&) = delete;

    // A worker begins, and ends, a wait for its next request.
    void BeginWait();
    void EndWait();
    // When no worker waits, no shortage is marked yet and the last notice is
    // an interval old, marks one and gives the notice before any worker can
    // say that it has ended; otherwise false, and no notice.
    bool ReportShortage();
    // How many wait now, for the metrics page.
    LONG Waiting();

  private:
    // The word: the number of waiting workers above the mark's bit.
    static constexpr LONG SHORTAGE_MARKED = 1;
    static constexpr LONG ONE_WAITING = 2;

    LONG Read();
    // Applies change to the word; returns the word as it was before.
    LONG Change(LONG (*change)(LONG));

    volatile LONG m_lState = 0;
    CCriticalSection m_NoticeLock;
    CRateLimit m_BusyNotices;  // under m_NoticeLock
    const std::function<void()> m_OnEveryWorkerBusy;
    const std::function<void()> m_OnFreeAgain;
};
