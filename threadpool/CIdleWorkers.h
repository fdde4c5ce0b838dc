// How many of a pool's workers wait for a request, kept by the workers
// themselves, and whether the pool's owner has found none waiting as it
// posted: a client then waits for a worker. The owner says so once; the first
// worker to wait again after that says that one is free, so that the two
// notices come in pairs and in that order.
//
// Any thread may use it; the count and the mark are one word changed only by
// interlocked calls, so that a worker freed while the owner looks cannot slip
// between the look and the mark. The lock is taken only to give a notice.
#pragma once

#include <functional>

#include "net/CCriticalSection.h"
#include "net/Platform.h"

class CIdleWorkers {
  public:
    // onFreeAgain runs on the worker that ends a shortage.
    explicit CIdleWorkers(std::function<void()> onFreeAgain);
    CIdleWorkers(const CIdleWorkers&) = delete;
    CIdleWorkers& operator=(const CIdleWorkers&) = delete;

    // A worker begins, and ends, a wait for its next request.
    void BeginWait();
    void EndWait();
    // When no worker waits and no shortage is marked yet, marks one and runs
    // report before any worker can say that it has ended; otherwise false,
    // and report does not run.
    bool ReportShortage(const std::function<void()>& report);

  private:
    // The word: the number of waiting workers above the mark's bit.
    static constexpr LONG SHORTAGE_MARKED = 1;
    static constexpr LONG ONE_WAITING = 2;

    LONG Read();
    // Applies change to the word; returns the word as it was before.
    LONG Change(LONG (*change)(LONG));

    volatile LONG m_lState = 0;
    CCriticalSection m_NoticeLock;
    const std::function<void()> m_OnFreeAgain;
};
