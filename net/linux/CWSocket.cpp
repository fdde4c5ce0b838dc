// The socket calls that differ between backends: descriptor flags, accept,
// send without a signal, receive with the selection re-armed.
#include "net/socket/CWSocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>

#include "net/linux/CSocketSelection.h"
#include "net/socket/CWSocketException.h"

namespace {

// A selected socket is non-blocking without asking the system.
bool IsNonBlocking(SOCKET hSocket) {
    if (CSocketSelection::Instance().IsSelected(hSocket)) {
        return true;
    }
    const int nFlags = fcntl(hSocket, F_GETFL);
    return nFlags != -1 && (nFlags & O_NONBLOCK) != 0;
}

}  // namespace

void CWSocket::Create(int nType, int nProtocol, int nFamily) {
    m_hSocket = socket(nFamily, nType | SOCK_CLOEXEC, nProtocol);
    if (m_hSocket == INVALID_SOCKET) {
        ThrowSocketError(0);
    }
}

void CWSocket::CreateNonBlocking(int nType, int nProtocol, int nFamily) {
    m_hSocket = socket(nFamily, nType | SOCK_CLOEXEC | SOCK_NONBLOCK, nProtocol);
    if (m_hSocket == INVALID_SOCKET) {
        ThrowSocketError(0);
    }
}

void CWSocket::Accept(CWSocket& target, sockaddr* pAddress, int* pLength) {
    // An accepted socket starts in the listening socket's mode, as event
    // selection leaves it.
    const int nFlags = SOCK_CLOEXEC | (IsNonBlocking(m_hSocket) ? SOCK_NONBLOCK : 0);
    socklen_t nAddressLength = pLength != nullptr ? static_cast<socklen_t>(*pLength) : 0;
    const SOCKET hAccepted =
        accept4(m_hSocket, pAddress, pLength != nullptr ? &nAddressLength : nullptr, nFlags);
    const int nError = WSAGetLastError();
    // Lets event selection raise FD_ACCEPT again while connections wait.
    WSAReenableSelect(m_hSocket, FD_ACCEPT);
    if (hAccepted == INVALID_SOCKET) {
        ThrowSocketError(nError);
    }
    if (pLength != nullptr) {
        *pLength = static_cast<int>(nAddressLength);
    }
    target.Attach(hAccepted);
}

int CWSocket::Send(const void* pData, int nLength, int nFlags) {
    // A peer that has gone must give an error, not a signal.
    const ssize_t nSent =
        send(m_hSocket, pData, static_cast<size_t>(nLength), nFlags | MSG_NOSIGNAL);
    if (nSent == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        if (nError == WSAEWOULDBLOCK) {
            WSAReenableSelect(m_hSocket, FD_WRITE);  // room is reported once there is some
        }
        ThrowSocketError(nError);
    }
    return static_cast<int>(nSent);
}

int CWSocket::Receive(void* pBuffer, int nLength, int nFlags) {
    const ssize_t nReceived = recv(m_hSocket, pBuffer, static_cast<size_t>(nLength), nFlags);
    const int nError = WSAGetLastError();
    // Lets event selection raise FD_READ again while data is left.
    WSAReenableSelect(m_hSocket, FD_READ);
    if (nReceived == SOCKET_ERROR) {
        ThrowSocketError(nError);
    }
    return static_cast<int>(nReceived);
}

// A server restarted at once must be able to bind its port again while
// connections of its previous run are still in TIME_WAIT; a port that another
// socket listens on stays refused.
void CWSocket::CreateReusable(int nType, int nFamily) {
    Create(nType, 0, nFamily);
    const int nOn = 1;
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0) {
        ThrowSocketError(0);
    }
}

// MSG_TRUNC makes the receive tell a datagram's whole length, so that a cut
// one fails as on Windows.
int CWSocket::ReceiveFrom(void* pBuffer, int nLength, sockaddr* pFrom, int* pFromLength) {
    socklen_t nFromLength = static_cast<socklen_t>(*pFromLength);
    const ssize_t nReceived =
        recvfrom(m_hSocket, pBuffer, static_cast<size_t>(nLength), MSG_TRUNC, pFrom, &nFromLength);
    const int nError = WSAGetLastError();
    // Lets event selection raise FD_READ again while datagrams wait.
    WSAReenableSelect(m_hSocket, FD_READ);
    if (nReceived == SOCKET_ERROR) {
        ThrowSocketError(nError);
    }
    *pFromLength = static_cast<int>(nFromLength);
    if (nReceived > nLength) {
        ThrowSocketError(WSAEMSGSIZE);
    }
    return static_cast<int>(nReceived);
}

int CWSocket::SendTo(const void* pData, int nLength, const sockaddr* pTo, int nToLength) {
    if (IsUnspecifiedNetwork(pTo, nToLength)) {
        ThrowSocketError(WSAEADDRNOTAVAIL);
    }
    const ssize_t nSent = sendto(m_hSocket, pData, static_cast<size_t>(nLength), MSG_NOSIGNAL, pTo,
                                 static_cast<socklen_t>(nToLength));
    if (nSent == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        if (nError == WSAEWOULDBLOCK) {
            WSAReenableSelect(m_hSocket, FD_WRITE);
        }
        ThrowSocketError(nError);
    }
    return static_cast<int>(nSent);
}

bool CWSocket::SetNoDelay(bool bNoDelay) {
    const int nNoDelay = bNoDelay ? 1 : 0;
    return setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof nNoDelay) == 0;
}
