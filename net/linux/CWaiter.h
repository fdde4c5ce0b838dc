// A thread blocked in a wait. The objects it waits on wake it through its own
// descriptor, which its poll watches beside the objects' descriptors; each
// object wakes only as many waiters as it can satisfy, instead of every
// thread polling the object.
#pragma once

#include <atomic>

#include "net/linux/CFileDescriptor.h"

class CWaiter {
  public:
    static CWaiter& ForThisThread();
    // A descriptor for a thread's waiter, made before the thread runs so that
    // a thread that could not wait is never made; invalid, with the last
    // error set, when none is free. Adopt gives it to the calling thread.
    static CFileDescriptor MakeDescriptor();
    void Adopt(CFileDescriptor fd);

    // Readable once woken; -1 when it cannot be made. A thread whose wait
    // found no descriptor free tries again at its next wait, so that it can
    // wait once descriptors are free again.
    int Fd();
    void Wake();
    // Forgets a wake left over from an earlier wait.
    void Reset();
    bool IsWoken() const { return m_bWoken.load(std::memory_order_acquire); }

  private:
    CWaiter();

    CFileDescriptor m_Fd;
    std::atomic<bool> m_bWoken{false};  // the descriptor is written once per wake
};

// One registration of a waiter with one object, linked into the object's
// list under the object's lock. It lives on the waiting thread's stack.
// Left uninitialised until registered, so that a wait sets up only its own.
struct SWaitNode {
    CWaiter* m_pWaiter;
    SWaitNode* m_pPrev;
    SWaitNode* m_pNext;
    bool m_bLinked;
};

// The waiters of one object; the one that came last is woken first, since its
// thread is the likeliest to be warm in the caches. Guarded by the owner.
class CWaiterList {
  public:
    void Add(SWaitNode* pNode);
    // False when a wake had already taken the node out.
    bool Remove(SWaitNode* pNode);
    void WakeOne();
    void WakeAll();

  private:
    SWaitNode* m_pHead = nullptr;
    SWaitNode* m_pTail = nullptr;
};
