#include "net/linux/CSocketSelection.h"

#include <sys/ioctl.h>

CSocketSelection& CSocketSelection::Instance() {
    static CSocketSelection instance;
    return instance;
}

int CSocketSelection::Select(SOCKET s, CEventObject* pEvent, long lNetworkEvents) {
    // Forget locks m_ChangeMutex itself, so it must be called before that lock is taken here.
    if (pEvent == nullptr) {
        Forget(s);  // no event and no events: the selection ends
        return 0;
    }
    int nNonBlocking = 1;
    if (ioctl(s, FIONBIO, &nNonBlocking) < 0) {
        return SOCKET_ERROR;
    }
    std::lock_guard change(m_ChangeMutex);
    Untie(s);
    if (lNetworkEvents == 0) {
        return 0;
    }
    // The event's former tie ends before the stripe of s is locked, because both sockets may share
    // a stripe: 3 and 67 both give 3.
    const SOCKET previous = pEvent->GetSelectedSocket();
    if (previous != INVALID_SOCKET) {
        Untie(previous);
    }
    SStripe& stripe = StripeOf(s);
    std::lock_guard lock(stripe.m_Mutex);
    pEvent->AddRef();
    stripe.m_Ties[s] = pEvent;
    pEvent->Select(s, lNetworkEvents);
    return 0;
}

void CSocketSelection::Untie(SOCKET s) {
    SStripe& stripe = StripeOf(s);
    std::lock_guard lock(stripe.m_Mutex);
    auto it = stripe.m_Ties.find(s);
    if (it == stripe.m_Ties.end()) {
        return;
    }
    // The event is unselected first, as Release may delete it.
    it->second->Select(INVALID_SOCKET, 0);
    it->second->Release();
    stripe.m_Ties.erase(it);
}

void CSocketSelection::Reenable(SOCKET s, long lNetworkEvents) {
    SStripe& stripe = StripeOf(s);
    std::lock_guard lock(stripe.m_Mutex);
    auto it = stripe.m_Ties.find(s);
    if (it != stripe.m_Ties.end()) {
        it->second->Reenable(lNetworkEvents);
    }
}

bool CSocketSelection::IsSelected(SOCKET s) {
    SStripe& stripe = StripeOf(s);
    std::lock_guard lock(stripe.m_Mutex);
    return stripe.m_Ties.contains(s);
}

void CSocketSelection::Forget(SOCKET s) {
    std::lock_guard change(m_ChangeMutex);
    Untie(s);
}
