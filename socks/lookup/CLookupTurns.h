// The turns of the event threads' name lookups, by client address: at most
// MOST_PER_CLIENT of one address's lookups are under way at once, over all
// the event threads, and the others wait in order, holding nothing but
// their place, so that one address never holds up another's. A waiting
// lookup is given its turn from the thread that frees a place, by its
// Grant, which posts to its own thread. Shared by the event threads; every
// call takes its lock.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class CLookupTurns {
  public:
    static constexpr size_t MOST_PER_CLIENT = 8;

    // One waiting lookup. Grant runs once, under the lock, when the place
    // is its own: it must only hand the news to the lookup's thread.
    struct CWaiter {
        std::function<void()> m_Grant;
    };

    // True when sClient's lookup may start now; false when waiter waits.
    bool Take(const std::string& sClient, CWaiter& waiter);
    // A lookup of sClient's that was under way has ended: its place goes to
    // the next waiting one.
    void Give(const std::string& sClient);
    // A waiting lookup gives up. False when its turn came meanwhile: the
    // place is its own, and it gives it on with Give.
    bool Withdraw(const std::string& sClient, CWaiter& waiter);

  private:
    struct CClient {
        size_t m_nUnderWay = 0;
        std::deque<CWaiter*> m_Waiting;
    };

    std::mutex m_Mutex;
    std::unordered_map<std::string, CClient> m_Clients;  // guarded by m_Mutex
};
