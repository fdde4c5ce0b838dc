// One event thread's port: the sockets tied to it report the ends of their
// operations through it, its timers fall due in it, and other threads post
// work to it. Wait runs one round: it waits for the first of these, then
// reports all that are ready. Linux: epoll with an eventfd for the posts;
// Windows: a completion port, the posts queued as completions of their own.
// Every call but Post comes from the one thread that runs Wait: the first
// Wait claims the port for its thread, and the calls of the port, its
// sockets and its timers check that (in debug and sanitizer builds).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "net/Platform.h"
#include "net/sync/COwningThread.h"

class CEventTimer;

class CEventPort {
  public:
    CEventPort();
    ~CEventPort();
    CEventPort(const CEventPort&) = delete;
    CEventPort& operator=(const CEventPort&) = delete;

    // False, with GetLastError, when the system gives no port.
    bool Create();
    // Waits at most dwTimeout milliseconds (INFINITE: no limit), less when a
    // timer is due first, then reports every operation ended, every timer
    // due and every task posted. False when the wait itself fails.
    bool Wait(DWORD dwTimeout);
    // From any thread: task runs on the port's thread in a coming Wait,
    // tasks in the order posted. False when the port cannot be woken.
    bool Post(std::function<void()> task);

  private:
    friend class CEventSocket;
    friend class CEventTimer;
    friend class CNameResolver;
    struct CState;  // the backend's

    using CTimers = std::multimap<ULONGLONG, CEventTimer*>;
    // Runs the timers that are due; the milliseconds to the next, at most
    // dwLimit.
    DWORD RunDueTimers(DWORD dwLimit);
    CTimers::iterator AddTimer(ULONGLONG ullDue, CEventTimer& timer);
    void RemoveTimer(CTimers::iterator position);

    // The owner's calls: the sockets and timers of the port check with it.
    void CheckOwner(const char* pszCall) const { m_Owner.Check(pszCall); }

    std::unique_ptr<CState> m_pState;
    CTimers m_Timers;
    [[no_unique_address]] COwningThread m_Owner;
};
