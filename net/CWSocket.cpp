#include "net/CWSocket.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "net/CAddressList.h"
#include "net/CWSocketException.h"

namespace {

constexpr size_t SERVICE_TEXT_SIZE = 32;

void FormatPort(unsigned nPort, char (&szService)[SERVICE_TEXT_SIZE]) {
    std::snprintf(szService, sizeof szService, "%u", nPort);
}

addrinfo PassiveHints() {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    return hints;
}

bool IsNonBlocking(SOCKET hSocket) {
    const int nFlags = fcntl(hSocket, F_GETFL);
    return nFlags != -1 && (nFlags & O_NONBLOCK) != 0;
}

}  // namespace

CWSocket::CWSocket() : m_hSocket(INVALID_SOCKET) {}

CWSocket::~CWSocket() {
    if (m_hSocket != INVALID_SOCKET) {
        Close();
    }
}

void CWSocket::SetLocalBindAddress(const std::string& sAddress) {
    m_sLocalBindAddress = sAddress;
}

SOCKET CWSocket::GetHandle() const {
    return m_hSocket;
}

void CWSocket::Create(int nType, int nProtocol, int nFamily) {
    m_hSocket = socket(nFamily, nType | SOCK_CLOEXEC, nProtocol);
    if (m_hSocket == INVALID_SOCKET) {
        ThrowSocketError(0);
    }
}

void CWSocket::Close() {
    if (m_hSocket != INVALID_SOCKET) {
        closesocket(m_hSocket);
        // Clearing the handle makes a second Close, or the destructor after a Close, do nothing.
        m_hSocket = INVALID_SOCKET;
    }
}

void CWSocket::Attach(SOCKET hSocket) {
    if (m_hSocket != INVALID_SOCKET) {
        Close();
    }
    m_hSocket = hSocket;
}

void CWSocket::Bind(const sockaddr* pAddress, int nLength) {
    if (bind(m_hSocket, pAddress, static_cast<socklen_t>(nLength)) == SOCKET_ERROR) {
        // 0 makes ThrowSocketError fetch the last error, so no other system call may come between
        // the failure and this line.
        ThrowSocketError(0);
    }
}

void CWSocket::Listen(int nBacklog) {
    if (listen(m_hSocket, nBacklog) == SOCKET_ERROR) {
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

void CWSocket::Connect(const sockaddr* pAddress, int nLength) {
    if (connect(m_hSocket, pAddress, static_cast<socklen_t>(nLength)) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

int CWSocket::Send(const void* pData, int nLength, int nFlags) {
    // A peer that has gone must give an error, not a signal.
    const ssize_t nSent =
        send(m_hSocket, pData, static_cast<size_t>(nLength), nFlags | MSG_NOSIGNAL);
    if (nSent == SOCKET_ERROR) {
        ThrowSocketError(0);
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

bool CWSocket::PollReadable(unsigned nTimeout) {
    // A missing or closed descriptor fails with EBADF, as select reports it;
    // poll alone would skip or merely flag it.
    if (m_hSocket == INVALID_SOCKET) {
        ThrowSocketError(EBADF);
    }
    pollfd entry{m_hSocket, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(nTimeout / 1000),
                           static_cast<long>(nTimeout % 1000) * 1000000L};
    const int nReady = ppoll(&entry, 1, &timeout, nullptr);
    if (nReady == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    if ((entry.revents & POLLNVAL) != 0) {
        ThrowSocketError(EBADF);
    }
    return nReady != 0;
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

void CWSocket::CreateBound(unsigned nPort, int nType, int nFamily) {
    char szService[SERVICE_TEXT_SIZE];
    FormatPort(nPort, szService);
    if (!m_sLocalBindAddress.empty()) {
        CAddressList list;
        const int nResult = list.Resolve(m_sLocalBindAddress.c_str(), szService, PassiveHints());
        if (nResult != 0) {
            ThrowSocketError(nResult);
        }
        const addrinfo* pFirst = list.GetFirst();
        CreateReusable(nType, pFirst->ai_family);
        Bind(pFirst->ai_addr, static_cast<int>(pFirst->ai_addrlen));
    } else if (nFamily == AF_INET6) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(nPort));
        address.sin6_addr = in6addr_any;
        CreateReusable(nType, AF_INET6);
        Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else if (nFamily == AF_INET) {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        CreateReusable(nType, AF_INET);
        Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        ThrowSocketError(EAFNOSUPPORT);
    }
}

void CWSocket::CreateConnected(const char* pszHost, unsigned nPort, int nType, int nFamily,
                               int nProtocol) {
    char szService[SERVICE_TEXT_SIZE];
    FormatPort(nPort, szService);
    CreateConnected(pszHost, szService, nType, nFamily, nProtocol);
}

void CWSocket::CreateConnected(const char* pszHost, const char* pszService, int nType, int nFamily,
                               int nProtocol) {
    addrinfo hints{};
    hints.ai_family = nFamily;
    hints.ai_socktype = nType;
    hints.ai_protocol = nProtocol;
    CAddressList list;
    const int nResult = list.Resolve(pszHost, pszService, hints);
    if (nResult != 0) {
        ThrowSocketError(nResult);
    }
    int nLastError = 0;
    bool bConnected = false;
    for (const addrinfo* pCandidate = list.GetFirst(); pCandidate != nullptr && !bConnected;
         pCandidate = pCandidate->ai_next) {
        try {
            Close();
            Create(nType, pCandidate->ai_protocol, pCandidate->ai_family);
            BindLocal(pszService);
            Connect(pCandidate->ai_addr, static_cast<int>(pCandidate->ai_addrlen));
            bConnected = true;
        } catch (const CWSocketException& e) {
            nLastError = e.m_nErrorCode;
        }
    }
    // The caller learns why the last candidate failed.
    if (!bConnected) {
        ThrowSocketError(nLastError);
    }
}

void CWSocket::BindLocal(const char* pszService) {
    if (m_sLocalBindAddress.empty()) {
        return;
    }
    CAddressList list;
    const int nResult = list.Resolve(m_sLocalBindAddress.c_str(), pszService, PassiveHints());
    if (nResult != 0) {
        ThrowSocketError(nResult);
    }
    // Only the first resolved address is tried. If its family is not the socket's, the bind fails
    // and CreateConnected moves on to the next destination.
    const addrinfo* pFirst = list.GetFirst();
    Bind(pFirst->ai_addr, static_cast<int>(pFirst->ai_addrlen));
}
