// A thread blocked in a wait on objects that need no descriptor (events not
// tied to a socket, semaphores, thread handles, completion ports). Such an
// object wakes only as many of its waiters as it can satisfy, instead of
// every thread polling it.
#pragma once

#include <condition_variable>
#include <mutex>

class CWaiter {
  public:
    static CWaiter& ForThisThread();

    void Wake();
    // Forgets wakes left over from an earlier wait.
    void Reset();
    // nMilliseconds -1 sleeps without a time-out; false when it passed.
    bool Sleep(int nMilliseconds);

  private:
    // A plain condition variable: it sleeps at once, where a library
    // semaphore would spin and yield first.
    std::mutex m_Mutex;
    std::condition_variable m_Woken;
    unsigned m_nWakes = 0;
};

// One registration of a waiter with one object, linked into the object's
// list under the object's lock. It lives on the waiting thread's stack.
struct SWaitNode {
    CWaiter* m_pWaiter = nullptr;
    SWaitNode* m_pPrev = nullptr;
    SWaitNode* m_pNext = nullptr;
    bool m_bLinked = false;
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
