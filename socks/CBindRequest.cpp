#include "socks/CBindRequest.h"

#include <algorithm>
#include <cstring>

#include "net/CWSocketException.h"

namespace {

// The bytes of a host's address, an IPv4 one also when it comes IPv4-mapped
// to an IPv6 socket, so that both forms compare equal.
std::string HostBytes(const sockaddr* pAddress) {
    if (pAddress->sa_family == AF_INET) {
        const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        return std::string(reinterpret_cast<const char*>(&pIPv4->sin_addr), 4);
    }
    const BYTE* p = reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr.s6_addr;
    const BYTE mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const bool bMapped = std::memcmp(p, mappedPrefix, sizeof mappedPrefix) == 0;
    return bMapped ? std::string(reinterpret_cast<const char*>(p) + 12, 4)
                   : std::string(reinterpret_cast<const char*>(p), 16);
}

bool IsUnspecified(const sockaddr* pAddress) {
    const std::string sBytes = HostBytes(pAddress);
    return std::all_of(sBytes.begin(), sBytes.end(), [](char c) { return c == 0; });
}

const sockaddr* AsAddress(const sockaddr_in6& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// The family field lies at the same place in both structures, so it can be read before the kind is
// known.
int LengthOf(const sockaddr_in6& address) {
    return address.sin6_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                          : static_cast<int>(sizeof(sockaddr_in6));
}

sockaddr_in6 LocalAddressOf(SOCKET hSocket) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof address;
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    return address;
}

}  // namespace

CBindRequest::CBindRequest(CSocksSocket& client, HANDLE hAcceptEvent, HANDLE hStopEvent,
                           const CDestinationFilter& filter)
    : m_Client(client), m_hAcceptEvent(hAcceptEvent), m_hStopEvent(hStopEvent), m_Filter(filter) {}

void CBindRequest::ExpectPeer(const char* pszPeerHost) {
    CWSocket::ResolveDestination(m_Expected, pszPeerHost, nullptr, SOCK_STREAM, AF_UNSPEC, 0);
    m_bAnyPeer = IsUnspecified(m_Expected.GetFirst()->ai_addr);
}

bool CBindRequest::IsPeerAllowed() const {
    if (m_bAnyPeer) {
        return true;
    }
    for (const addrinfo* p = m_Expected.GetFirst(); p != nullptr; p = p->ai_next) {
        if (m_Filter.AllowsPeer(p->ai_addr, static_cast<int>(p->ai_addrlen))) {
            return true;
        }
    }
    return false;
}

void CBindRequest::Open(const std::string& sBindAddress, bool bIPv4Only) {
    const addrinfo* pPeer = m_Expected.GetFirst();
    if (!sBindAddress.empty()) {
        m_Listener.SetLocalBindAddress(sBindAddress);
        m_Listener.CreateBound(0, SOCK_STREAM, AF_INET);
        m_Listener.Listen(BACKLOG);
    } else if (m_bAnyPeer) {
        Listen(ClientReachedAddress());
    } else {
        sockaddr_in6 source{};
        CWSocket::FindSourceAddress(pPeer->ai_addr, static_cast<int>(pPeer->ai_addrlen), source);
        Listen(source);
    }
    m_ListeningAddress = LocalAddressOf(m_Listener.GetHandle());
    if (IsUnspecified(AsAddress(m_ListeningAddress))) {
        const uint16_t nPort = m_ListeningAddress.sin6_port;
        m_ListeningAddress = ClientReachedAddress();
        m_ListeningAddress.sin6_port = nPort;
    }
    if (bIPv4Only && m_ListeningAddress.sin6_family != AF_INET) {
        ThrowSocketError(WSAEAFNOSUPPORT);
    }
    if (WSAEventSelect(m_Listener.GetHandle(), m_hAcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

// The local address of the client's connection, with port 0.
sockaddr_in6 CBindRequest::ClientReachedAddress() const {
    sockaddr_in6 address = LocalAddressOf(m_Client.GetHandle());
    address.sin6_port = 0;  // at the same place in IPv4 and IPv6 addresses
    return address;
}

void CBindRequest::Listen(const sockaddr_in6& address) {
    m_Listener.Create(SOCK_STREAM, 0, address.sin6_family);
    m_Listener.Bind(AsAddress(address), LengthOf(address));
    m_Listener.Listen(BACKLOG);
}

// A stop wins over everything else, and the client's close over a
// connection that came at the same time.
CBindRequest::EWait CBindRequest::WaitForPeer(CSocksSocket& peer, const CDeadline& deadline) {
    // When several events are signalled, the wait reports the lowest index, so the order of this
    // array sets the priority.
    const HANDLE handles[3] = {m_hStopEvent, m_Client.SocketEvent(), m_hAcceptEvent};
    EWait eResult = EWait::Failed;
    for (;;) {
        // The remaining time is asked anew in each round, so wake-ups that lead to nothing do not
        // extend the wait.
        switch (WaitForMultipleObjects(3, handles, FALSE, deadline.Remaining())) {
            case WAIT_OBJECT_0:
                return EWait::Stopped;
            case WAIT_OBJECT_0 + 1:
                if (!IsClientStillThere()) {
                    return EWait::ClientClosed;
                }
                break;
            case WAIT_OBJECT_0 + 2:
                if (AcceptOne(peer, eResult)) {
                    return eResult;
                }
                break;
            case WAIT_TIMEOUT:
                return EWait::TimedOut;
            default:
                return EWait::Failed;
        }
    }
}

// Events that cannot be read count as a closed client, and so does arriving data that
// KeepArrivingData does not take. FD_CLOSE is tested before FD_READ, so a client that sent bytes
// and then closed is gone too.
bool CBindRequest::IsClientStillThere() {
    if (!m_Client.GatherNetworkEvents() || m_Client.HasNetworkEvents(FD_CLOSE)) {
        return false;
    }
    return !m_Client.HasNetworkEvents(FD_READ) || m_Client.KeepArrivingData(CLIENT_BYTES_KEPT);
}

// True ends the wait with eResult as its answer; after false, WaitForPeer sleeps again and ignores
// eResult.
bool CBindRequest::AcceptOne(CSocksSocket& peer, EWait& eResult) {
    WSANETWORKEVENTS events{};
    // Reading the events also resets the accept event; otherwise the next wait would return at
    // once.
    if (WSAEnumNetworkEvents(m_Listener.GetHandle(), m_hAcceptEvent, &events) == SOCKET_ERROR) {
        eResult = EWait::Failed;
        return true;
    }
    if ((events.lNetworkEvents & FD_ACCEPT) == 0) {
        return false;  // a signal left from the event's earlier use
    }
    // Cleared so that nothing of an earlier stranger's longer IPv6 address is left behind an IPv4
    // one.
    m_PeerAddress = sockaddr_in6{};
    int nLength = sizeof m_PeerAddress;
    try {
        m_Listener.Accept(peer, reinterpret_cast<sockaddr*>(&m_PeerAddress), &nLength);
    } catch (const CWSocketException& e) {
        // A connection reset before it was taken leaves nothing to accept.
        eResult = EWait::Failed;
        return e.m_nErrorCode != WSAEWOULDBLOCK;
    }
    if (!IsExpected(m_PeerAddress)) {
        peer.Close();
        eResult = EWait::Stranger;
        return true;
    }
    m_Listener.Close();
    eResult = EWait::Taken;
    return true;
}

// The port is not looked at: a server calls back from a port of its own.
bool CBindRequest::IsExpected(const sockaddr_in6& address) const {
    // The destination rules come first and hold even when anyone may connect.
    if (!m_Filter.AllowsPeer(AsAddress(address), LengthOf(address))) {
        return false;
    }
    if (m_bAnyPeer) {
        return true;
    }
    const std::string sHost = HostBytes(AsAddress(address));
    // A host name may resolve to several addresses, and the peer may call from any of them. Four
    // bytes never equal sixteen, so IPv4 and true IPv6 addresses do not mix.
    for (const addrinfo* p = m_Expected.GetFirst(); p != nullptr; p = p->ai_next) {
        if (HostBytes(p->ai_addr) == sHost) {
            return true;
        }
    }
    return false;
}
