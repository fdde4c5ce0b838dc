// Base of every waitable object behind a HANDLE. A waiting thread registers
// with each object, which wakes it through the thread's own descriptor when
// it may be signalled; objects whose state lives in the kernel (a socket
// tied to an event, a timer) add their descriptors to the same poll. After
// the poll the wait tries, in index order, to acquire each object under the
// object's own lock.
#pragma once

#include <poll.h>

#include <atomic>

#include "net/linux/CWaiter.h"

class CKernelObject {
  public:
    enum class EState {
        NotSignalled,
        Signalled,
        Unknown,  // only a poll of its descriptors can tell
    };

    CKernelObject() = default;
    CKernelObject(const CKernelObject&) = delete;
    CKernelObject& operator=(const CKernelObject&) = delete;

    // pFd is null before any poll, else this object's poll entry with its
    // result. With bConsume the object takes the signal it reports
    // (an auto-reset event is reset, a semaphore count taken).
    virtual EState TryAcquire(const pollfd* pFd, bool bConsume) = 0;

    // Registers a waiter, which the object wakes when it may satisfy it, and
    // fills the object's poll entry (fd -1 when it has no descriptor to
    // poll). Returns whether the object is signalled already. An object wakes
    // as many waiters as it may satisfy; a waiter it woke that leaves without
    // taking it passes the wake on.
    virtual bool AddWaiter(SWaitNode* pNode, pollfd* pFd) = 0;
    virtual void RemoveWaiter(SWaitNode*, bool /*bAcquired*/) {}
    // Fills the poll entry as AddWaiter does, without registering.
    virtual void GetPollEntry(pollfd* pFd) { *pFd = {-1, 0, 0}; }
    // Whether this is an event, which sockets can be tied to; cheaper than a
    // dynamic cast on every relayed piece.
    virtual bool IsEvent() const { return false; }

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
