#include "net/socket/CWSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/socket/CAddressList.h"
#include "net/socket/CConnectPlan.h"
#include "net/socket/CWSocketException.h"
#include "net/sync/CWaitableTimer.h"

namespace {

constexpr size_t SERVICE_TEXT_SIZE = 32;
constexpr uint16_t DISCARD_PORT = 9;

void FormatPort(unsigned nPort, char (&szService)[SERVICE_TEXT_SIZE]) {
    std::snprintf(szService, sizeof szService, "%u", nPort);
}

addrinfo PassiveHints() {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    return hints;
}

}  // namespace

CWSocket::CWSocket() : m_hSocket(INVALID_SOCKET) {}

// 0.0.0.0/8, also in its IPv4-mapped IPv6 form, and ::. Windows refuses
// them itself; elsewhere 0.0.0.0 reaches this machine and the rest of
// 0.0.0.0/8 is routed like any other address.
bool CWSocket::IsUnspecifiedNetwork(const sockaddr* pAddress, int nLength) {
    if (pAddress->sa_family == AF_INET && nLength >= static_cast<int>(sizeof(sockaddr_in))) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        return reinterpret_cast<const BYTE*>(&pIPv4->sin_addr)[0] == 0;
    }
    if (pAddress->sa_family == AF_INET6 && nLength >= static_cast<int>(sizeof(sockaddr_in6))) {
        const BYTE* p = reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr.s6_addr;
        const BYTE mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        const BYTE unspecified[16] = {};
        return std::memcmp(p, unspecified, sizeof unspecified) == 0 ||
               (std::memcmp(p, mappedPrefix, sizeof mappedPrefix) == 0 && p[12] == 0);
    }
    return false;
}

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

void CWSocket::SetDeadline(const CDeadline& deadline) {
    m_Deadline = deadline;
}

DWORD CWSocket::WaitLimit(DWORD dwTimeout) const {
    return std::min(dwTimeout, m_Deadline.Remaining());
}

void CWSocket::Close() {
    if (m_hSocket != INVALID_SOCKET) {
        closesocket(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}

SOCKET CWSocket::Detach() {
    const SOCKET hSocket = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    return hSocket;
}

void CWSocket::Attach(SOCKET hSocket) {
    if (m_hSocket != INVALID_SOCKET) {
        Close();
    }
    m_hSocket = hSocket;
}

void CWSocket::Bind(const sockaddr* pAddress, int nLength) {
    if (bind(m_hSocket, pAddress, static_cast<socklen_t>(nLength)) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

void CWSocket::Listen(int nBacklog) {
    if (listen(m_hSocket, nBacklog) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

void CWSocket::Connect(const sockaddr* pAddress, int nLength) {
    if (IsUnspecifiedNetwork(pAddress, nLength)) {
        ThrowSocketError(WSAEADDRNOTAVAIL);
    }
    if (WSAConnect(m_hSocket, pAddress, nLength, nullptr, nullptr, nullptr, nullptr) ==
        SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

void CWSocket::Shutdown(int nHow) {
    if (shutdown(m_hSocket, nHow) == SOCKET_ERROR) {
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
        CreateBindable(nType, pFirst->ai_family);
        Bind(pFirst->ai_addr, static_cast<int>(pFirst->ai_addrlen));
    } else if (nFamily == AF_INET6) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(nPort));
        address.sin6_addr = in6addr_any;
        CreateBindable(nType, AF_INET6);
        Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else if (nFamily == AF_INET) {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        CreateBindable(nType, AF_INET);
        Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        ThrowSocketError(WSAEAFNOSUPPORT);
    }
}

// An IPv6 socket takes IPv4 peers too, as IPv4-mapped addresses, so that a
// listener on "::" serves both families: Linux does so by default, Windows
// not, so the option is set either way.
void CWSocket::CreateBindable(int nType, int nFamily) {
    CreateReusable(nType, nFamily);
    const int nOff = 0;
    if (nFamily == AF_INET6 &&
        setsockopt(m_hSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&nOff),
                   sizeof nOff) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

void CWSocket::ResolveDestination(CAddressList& destinations, const char* pszHost,
                                  const char* pszService, int nType, int nFamily, int nProtocol) {
    addrinfo hints{};
    hints.ai_family = nFamily;
    hints.ai_socktype = nType;
    hints.ai_protocol = nProtocol;
    const int nResult = destinations.Resolve(pszHost, pszService, hints);
    if (nResult != 0) {
        ThrowSocketError(nResult);
    }
}

// One address at a time, in the given order.
void CWSocket::CreateConnected(const CAddressList& destinations, const char* pszService, int nType,
                               DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent,
                               HANDLE hConnectEvent) {
    CConnectPlan plan(destinations, CConnectPlan::EOrder::AsGiven, dwTimeout);
    for (;;) {
        if (m_Deadline.HasPassed()) {
            plan.DeadlinePassed();
        }
        const addrinfo* pCandidate = plan.Next();
        if (pCandidate == nullptr) {
            break;
        }
        try {
            Close();
            Create(nType, pCandidate->ai_protocol, pCandidate->ai_family);
            BindLocal(pszService);
            ConnectAndWait(*pCandidate, plan.AttemptLimit(m_Deadline.Remaining()), timer,
                           hStopEvent, hConnectEvent);
            return;
        } catch (const CWSocketException& e) {
            plan.Failed(e.m_nErrorCode);
        }
    }
    ThrowSocketError(plan.Error());
}

void CWSocket::ConnectAndWait(const addrinfo& candidate, DWORD dwTimeout, CWaitableTimer& timer,
                              HANDLE hStopEvent, HANDLE hConnectEvent) {
    if (WSAEventSelect(m_hSocket, hConnectEvent, FD_CONNECT) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    try {
        Connect(candidate.ai_addr, static_cast<int>(candidate.ai_addrlen));
        return;  // connected at once
    } catch (const CWSocketException& e) {
        if (e.m_nErrorCode != WSAEWOULDBLOCK) {
            throw;
        }
    }
    const bool bTimed = dwTimeout != INFINITE;
    if (bTimed && !timer.SetRelativeDueTime(dwTimeout, nullptr, nullptr, false)) {
        ThrowSocketError(0);
    }
    // A stop wins over a connect that ended at the same moment, and the
    // connect over its time-out.
    const HANDLE handles[3] = {hStopEvent, hConnectEvent, timer.m_hTimer};
    for (;;) {
        switch (WaitForMultipleObjects(bTimed ? 3 : 2, handles, FALSE, INFINITE)) {
            case WAIT_OBJECT_0:
                ThrowSocketError(WSAEINTR);
            case WAIT_OBJECT_0 + 1:
                if (TakeConnectResult(hConnectEvent)) {
                    return;
                }
                break;
            case WAIT_OBJECT_0 + 2:
                ThrowSocketError(WSAETIMEDOUT);
            default:
                ThrowSocketError(0);
        }
    }
}

// True once the connect has succeeded; false when the event was signalled
// for something else (a signal left by an earlier socket). Throws the
// connect's own error.
bool CWSocket::TakeConnectResult(HANDLE hConnectEvent) {
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(m_hSocket, hConnectEvent, &events) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    if ((events.lNetworkEvents & FD_CONNECT) == 0) {
        return false;
    }
    if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
        ThrowSocketError(events.iErrorCode[FD_CONNECT_BIT]);
    }
    return true;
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
    const addrinfo* pFirst = list.GetFirst();
    Bind(pFirst->ai_addr, static_cast<int>(pFirst->ai_addrlen));
}

sockaddr_in6 CWSocket::LocalAddressOf(SOCKET hSocket) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
        static_cast<size_t>(nLength) > sizeof(address)) {
        return sockaddr_in6{};
    }
    return address;
}

sockaddr_in6 CWSocket::CopyOf(const sockaddr* pAddress, int nLength) {
    sockaddr_in6 address{};
    std::memcpy(&address, pAddress,
                static_cast<size_t>(std::clamp(nLength, 0, static_cast<int>(sizeof address))));
    return address;
}

sockaddr_in6 CWSocket::PeerAddressOf(SOCKET hSocket) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    if (getpeername(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
        static_cast<size_t>(nLength) > sizeof(address)) {
        return sockaddr_in6{};
    }
    return address;
}

bool CWSocket::IsLocalAddress(const sockaddr* pAddress, int nLength) {
    sockaddr_in6 address{};
    if (nLength < 0 || nLength > static_cast<int>(sizeof address)) {
        return false;
    }
    std::memcpy(&address, pAddress, static_cast<size_t>(nLength));
    // The port sits at the same place in IPv4 and IPv6 addresses; 0 takes
    // any, so only the address decides.
    address.sin6_port = 0;
    CWSocket scratch;
    try {
        scratch.Create(SOCK_DGRAM, 0, pAddress->sa_family);
        scratch.Bind(reinterpret_cast<const sockaddr*>(&address), nLength);
    } catch (const CWSocketException&) {
        return false;
    }
    return true;
}

void CWSocket::FindSourceAddress(const sockaddr* pDestination, int nLength, sockaddr_in6& source) {
    sockaddr_in6 destination{};
    if (nLength < 0 || nLength > static_cast<int>(sizeof destination)) {
        ThrowSocketError(WSAEAFNOSUPPORT);
    }
    std::memcpy(&destination, pDestination, static_cast<size_t>(nLength));
    // The port chooses no route, and some systems refuse a connect to port 0.
    // It sits at the same place in IPv4 and IPv6 addresses.
    if (destination.sin6_port == 0) {
        destination.sin6_port = htons(DISCARD_PORT);
    }
    CWSocket scratch;
    scratch.Create(SOCK_DGRAM, 0, pDestination->sa_family);
    scratch.Connect(reinterpret_cast<const sockaddr*>(&destination), nLength);
    source = sockaddr_in6{};
    socklen_t nSourceLength = sizeof source;
    if (getsockname(scratch.m_hSocket, reinterpret_cast<sockaddr*>(&source), &nSourceLength) ==
        SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    source.sin6_port = 0;
}
