// Socket calls of the platform layer: errors, closing and event selection.
#include <unistd.h>

#include "net/Platform.h"
#include "net/linux/CEventObject.h"
#include "net/linux/CSocketSelection.h"

int WSAStartup(uint16_t wVersionRequested, WSADATA* lpWSAData) {
    lpWSAData->wVersion = wVersionRequested;
    return 0;
}

int WSACleanup() {
    return 0;
}

// Shares errno with GetLastError, so the next failing call on this thread can replace the code;
// callers read it before calling anything else.
int WSAGetLastError() {
    return errno;
}

void WSASetLastError(int iError) {
    errno = iError;
}

namespace {

CEventObject* EventOf(HANDLE hObject) {
    // The INVALID_HANDLE_VALUE test comes before IsEvent because that value is not null yet points
    // at no object.
    const bool bEvent = hObject != nullptr && hObject != INVALID_HANDLE_VALUE && hObject->IsEvent();
    return bEvent ? static_cast<CEventObject*>(hObject) : nullptr;
}

}  // namespace

int closesocket(SOCKET s) {
    // Must precede close: once s is closed, the kernel may give its number to a new socket, and
    // Forget would then hit that one's selection.
    CSocketSelection::Instance().Forget(s);
    return close(s);
}

int WSAConnect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData,
               WSABUF* lpCalleeData, QOS* lpSQOS, QOS* lpGQOS) {
    if (lpCallerData != nullptr || lpCalleeData != nullptr || lpSQOS != nullptr ||
        lpGQOS != nullptr) {
        errno = EOPNOTSUPP;
        return SOCKET_ERROR;
    }
    if (connect(s, name, static_cast<socklen_t>(namelen)) == 0) {
        return 0;
    }
    if (errno == EINPROGRESS) {
        errno = WSAEWOULDBLOCK;  // Win32's code for a connection still being made
    }
    return SOCKET_ERROR;
}

// A null event is accepted only with an empty mask, and reaches Select as null; null with FD_READ,
// or a handle that is not an event, gives EINVAL.
int WSAEventSelect(SOCKET s, HANDLE hEventObject, long lNetworkEvents) {
    CEventObject* pEvent = nullptr;
    if (hEventObject != nullptr) {
        pEvent = EventOf(hEventObject);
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
    CEventObject* pEvent = EventOf(hEventObject);
    // TakeNetworkEvents is called only once both pointers have passed; its refusal gives the same
    // EINVAL.
    if (pEvent == nullptr || lpNetworkEvents == nullptr ||
        !pEvent->TakeNetworkEvents(s, lpNetworkEvents)) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    return 0;
}

void WSAReenableSelect(SOCKET s, long lNetworkEvents) {
    CSocketSelection::Instance().Reenable(s, lNetworkEvents);
}
