// Which event each socket is tied to, so that a receive, an accept, a send
// that would block or a close on the socket reaches its event. A socket has
// one selection at a time: a new one replaces the previous, whatever its
// event. An event serves one socket here; tying it to another socket ends
// its tie to the first.
#pragma once

#include <mutex>
#include <unordered_map>

#include "net/linux/CEventObject.h"
#include "net/linux/CObjectLock.h"

class CSocketSelection {
  public:
    static CSocketSelection& Instance();

    int Select(SOCKET s, CEventObject* pEvent, long lNetworkEvents);
    void Reenable(SOCKET s, long lNetworkEvents);
    // A selected socket is non-blocking, as the selection made it.
    bool IsSelected(SOCKET s);
    void Forget(SOCKET s);

  private:
    // Every receive, accept and refused send looks its socket up, so the
    // ties are spread over stripes of their own, each in a cache line of its
    // own: workers serving different sockets do not share a lock.
    struct alignas(64) SStripe {
        CObjectLock m_Mutex;
        std::unordered_map<SOCKET, CEventObject*> m_Ties;
    };
    static constexpr int STRIPES = 64;

    SStripe& StripeOf(SOCKET s) { return m_Stripes[static_cast<unsigned>(s) % STRIPES]; }
    void Untie(SOCKET s);

    // Serialises the changes, which may touch two sockets; a lookup takes
    // only its stripe.
    std::mutex m_ChangeMutex;
    SStripe m_Stripes[STRIPES];
};
