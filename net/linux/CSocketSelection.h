// Which events are tied to which socket, so that a receive, an accept or a
// close on the socket reaches every event selected on it.
#pragma once

#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "net/linux/CEventObject.h"

class CSocketSelection {
  public:
    static CSocketSelection& Instance();

    int Select(SOCKET s, CEventObject* pEvent, long lNetworkEvents);
    void Reenable(SOCKET s, long lNetworkEvents);
    void Forget(SOCKET s);

  private:
    void Untie(SOCKET s, CEventObject* pEvent);

    std::shared_mutex m_Mutex;
    std::unordered_map<SOCKET, std::vector<CEventObject*>> m_Ties;
};
