#include "net/linux/CSocketSelection.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>

CSocketSelection& CSocketSelection::Instance() {
    static CSocketSelection instance;
    return instance;
}

int CSocketSelection::Select(SOCKET s, CEventObject* pEvent, long lNetworkEvents) {
    if (pEvent == nullptr) {
        Forget(s);  // no event and no events: end every selection of the socket
        return 0;
    }
    int nNonBlocking = 1;
    if (ioctl(s, FIONBIO, &nNonBlocking) < 0) {
        return SOCKET_ERROR;
    }
    std::unique_lock lock(m_Mutex);
    const SOCKET previous = pEvent->GetSelectedSocket();
    if (previous != INVALID_SOCKET && (previous != s || lNetworkEvents == 0)) {
        Untie(previous, pEvent);
    }
    if (lNetworkEvents != 0 && previous != s) {
        pEvent->AddRef();
        m_Ties[s].push_back(pEvent);
    }
    pEvent->Select(s, lNetworkEvents);
    return 0;
}

void CSocketSelection::Untie(SOCKET s, CEventObject* pEvent) {
    auto it = m_Ties.find(s);
    if (it == m_Ties.end()) {
        return;
    }
    auto& events = it->second;
    auto found = std::find(events.begin(), events.end(), pEvent);
    if (found != events.end()) {
        events.erase(found);
        pEvent->Select(INVALID_SOCKET, 0);
        pEvent->Release();
    }
    if (events.empty()) {
        m_Ties.erase(it);
    }
}

void CSocketSelection::Reenable(SOCKET s, long lNetworkEvents) {
    std::shared_lock lock(m_Mutex);
    auto it = m_Ties.find(s);
    if (it != m_Ties.end()) {
        for (CEventObject* pEvent : it->second) {
            pEvent->Reenable(lNetworkEvents);
        }
    }
}

void CSocketSelection::Forget(SOCKET s) {
    std::unique_lock lock(m_Mutex);
    auto it = m_Ties.find(s);
    if (it == m_Ties.end()) {
        return;
    }
    for (CEventObject* pEvent : it->second) {
        pEvent->Select(INVALID_SOCKET, 0);
        pEvent->Release();
    }
    m_Ties.erase(it);
}
