// Which event each socket is tied to, so that a receive, an accept, a send
// that would block or a close on the socket reaches its event. A socket has
// one selection at a time: a new one replaces the previous, whatever its
// event. An event serves one socket here; tying it to another socket ends
// its tie to the first.
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "net/linux/CEventObject.h"

class CSocketSelection {
  public:
    static CSocketSelection& Instance();

    int Select(SOCKET s, CEventObject* pEvent, long lNetworkEvents);
    void Reenable(SOCKET s, long lNetworkEvents);
    void Forget(SOCKET s);

  private:
    void Untie(SOCKET s);

    std::shared_mutex m_Mutex;
    std::unordered_map<SOCKET, CEventObject*> m_Ties;
};
