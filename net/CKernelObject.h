// Base of every waitable object behind a HANDLE. A waiting thread registers
// with each object, which wakes it through the thread's own descriptor when
// it may be signalled; objects whose state lives in the kernel (a socket
// tied to an event, a timer) add their descriptors to the same poll. After
// the poll the wait tries, in index order, to acquire each object under the
// object's own lock.
#pragma once

#include <poll.h>

#include <atomic>

#include "net/CWaiter.h"

class CKernelObject {
  public:
    static constexpr int MAX_POLL_FDS = 1;

    enum class EState {
        NotSignalled,
        Signalled,
        Unknown,  // only a poll of its descriptors can tell
    };

    CKernelObject() = default;
    CKernelObject(const CKernelObject&) = delete;
    CKernelObject& operator=(const CKernelObject&) = delete;

    // Fills at most MAX_POLL_FDS entries and returns how many it used.
    virtual int AddPollFds(pollfd*) { return 0; }
    // pFds is null before any poll, else the entries this object added, with
    // their results. With bConsume the object takes the signal it reports
    // (an auto-reset event is reset, a semaphore count taken).
    virtual EState TryAcquire(const pollfd* pFds, bool bConsume) = 0;

    // The object wakes as many registered waiters as it may satisfy; a
    // waiter it woke that leaves without taking it passes the wake on.
    virtual void AddWaiter(SWaitNode*) {}
    virtual void RemoveWaiter(SWaitNode*, bool /*bAcquired*/) {}

    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

  protected:
    virtual ~CKernelObject() = default;

  private:
    std::atomic<int> m_nRefs{1};
};
