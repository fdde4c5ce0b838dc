// The socket calls that differ between backends: Winsock's own signatures.
#include "net/socket/CWSocket.h"

#include <mswsock.h>

#include "net/socket/CWSocketException.h"

void CWSocket::Create(int nType, int nProtocol, int nFamily) {
    m_hSocket = socket(nFamily, nType, nProtocol);
    if (m_hSocket == INVALID_SOCKET) {
        ThrowSocketError(0);
    }
    if (nType != SOCK_DGRAM) {
        return;
    }
    // Otherwise a "port unreachable" that answers one send fails a later
    // receive with WSAECONNRESET, which Linux never does.
    BOOL bReport = FALSE;
    DWORD dwReturned = 0;
    if (WSAIoctl(m_hSocket, SIO_UDP_CONNRESET, &bReport, sizeof bReport, nullptr, 0, &dwReturned,
                 nullptr, nullptr) == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        Close();
        ThrowSocketError(nError);
    }
}

void CWSocket::CreateNonBlocking(int nType, int nProtocol, int nFamily) {
    Create(nType, nProtocol, nFamily);
    u_long nNonBlocking = 1;
    if (ioctlsocket(m_hSocket, FIONBIO, &nNonBlocking) == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        Close();
        ThrowSocketError(nError);
    }
}

// An accepted socket takes the listening socket's event selection by itself.
void CWSocket::Accept(CWSocket& target, sockaddr* pAddress, int* pLength) {
    const SOCKET hAccepted = accept(m_hSocket, pAddress, pLength);
    if (hAccepted == INVALID_SOCKET) {
        ThrowSocketError(0);
    }
    target.Attach(hAccepted);
}

int CWSocket::Send(const void* pData, int nLength, int nFlags) {
    const int nSent = send(m_hSocket, static_cast<const char*>(pData), nLength, nFlags);
    if (nSent == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    return nSent;
}

int CWSocket::Receive(void* pBuffer, int nLength, int nFlags) {
    const int nReceived = recv(m_hSocket, static_cast<char*>(pBuffer), nLength, nFlags);
    if (nReceived == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    return nReceived;
}

// Windows binds the port again while connections of an earlier run are in
// TIME_WAIT without any option, and SO_REUSEADDR would let a second socket
// take a port that another one listens on.
void CWSocket::CreateReusable(int nType, int nFamily) {
    Create(nType, 0, nFamily);
}

int CWSocket::ReceiveFrom(void* pBuffer, int nLength, sockaddr* pFrom, int* pFromLength) {
    const int nReceived =
        recvfrom(m_hSocket, static_cast<char*>(pBuffer), nLength, 0, pFrom, pFromLength);
    if (nReceived == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    return nReceived;
}

int CWSocket::SendTo(const void* pData, int nLength, const sockaddr* pTo, int nToLength) {
    if (IsUnspecifiedNetwork(pTo, nToLength)) {
        ThrowSocketError(WSAEADDRNOTAVAIL);
    }
    const int nSent =
        sendto(m_hSocket, static_cast<const char*>(pData), nLength, 0, pTo, nToLength);
    if (nSent == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    return nSent;
}

bool CWSocket::SetNoDelay(bool bNoDelay) {
    const BOOL bValue = bNoDelay ? TRUE : FALSE;
    return setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bValue),
                      sizeof bValue) == 0;
}
