// Base of every waitable object behind a HANDLE. A wait asks each object for
// the descriptors to poll (readable while the object may be signalled) and
// then, in index order, tries to acquire it under the object's own lock.
#pragma once

#include <poll.h>

#include <atomic>

#include "net/CWaiter.h"

class CKernelObject {
  public:
    static constexpr int MAX_POLL_FDS = 2;

    enum class EState {
        NotSignalled,
        Signalled,
        Unknown,  // only a poll of its descriptors can tell
    };

    CKernelObject() = default;
    CKernelObject(const CKernelObject&) = delete;
    CKernelObject& operator=(const CKernelObject&) = delete;

    // Fills at most MAX_POLL_FDS entries and returns how many it used, or -1
    // when a descriptor cannot be made (the last error tells why).
    virtual int AddPollFds(pollfd* pFds) = 0;
    // pFds is null before any poll, else the entries this object added, with
    // their results. With bConsume the object takes the signal it reports
    // (an auto-reset event is reset, a semaphore count taken).
    virtual EState TryAcquire(const pollfd* pFds, bool bConsume) = 0;

    // An object whose state needs no poll to tell may be waited on by
    // registering a waiter, which it wakes when it may satisfy it. A waiter
    // it woke that leaves without taking it passes the wake on.
    virtual bool NeedsPoll() { return true; }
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
