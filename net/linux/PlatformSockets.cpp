// Socket calls of the platform layer: errors, closing and event selection.
#include <unistd.h>

#include "net/Platform.h"
#include "net/linux/CEventObject.h"
#include "net/linux/CSocketSelection.h"

int WSAGetLastError() {
    return errno;
}

void WSASetLastError(int iError) {
    errno = iError;
}

int closesocket(SOCKET s) {
    CSocketSelection::Instance().Forget(s);
    return close(s);
}

int WSAEventSelect(SOCKET s, HANDLE hEventObject, long lNetworkEvents) {
    CEventObject* pEvent = nullptr;
    if (hEventObject != nullptr) {
        pEvent = dynamic_cast<CEventObject*>(hEventObject);
        if (pEvent == nullptr) {
            errno = EINVAL;
            return SOCKET_ERROR;
        }
    } else if (lNetworkEvents != 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    return CSocketSelection::Instance().Select(s, pEvent, lNetworkEvents);
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE hEventObject, WSANETWORKEVENTS* lpNetworkEvents) {
    auto* pEvent = dynamic_cast<CEventObject*>(hEventObject);
    if (pEvent == nullptr || lpNetworkEvents == nullptr || pEvent->GetSelectedSocket() != s) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    pEvent->TakeNetworkEvents(lpNetworkEvents);
    return 0;
}

void WSAReenableSelect(SOCKET s, long lNetworkEvents) {
    CSocketSelection::Instance().Reenable(s, lNetworkEvents);
}
