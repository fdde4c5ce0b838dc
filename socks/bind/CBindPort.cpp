#include "socks/bind/CBindPort.h"

#include <algorithm>
#include <cstring>

#include "net/socket/CWSocketException.h"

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

// The local address of the client's connection, with port 0.
sockaddr_in6 ClientReachedAddress(SOCKET hClient) {
    sockaddr_in6 address = LocalAddressOf(hClient);
    address.sin6_port = 0;  // at the same place in IPv4 and IPv6 addresses
    return address;
}

}  // namespace

void CBindPort::ExpectPeer(const char* pszPeerHost) {
    CWSocket::ResolveDestination(m_Expected, pszPeerHost, nullptr, SOCK_STREAM, AF_UNSPEC, 0);
    m_bAnyPeer = IsUnspecified(m_Expected.GetFirst()->ai_addr);
}

void CBindPort::ExpectPeer(const CAddressList& resolved) {
    m_Expected.CopyIf(resolved, [](const addrinfo&) { return true; });
    m_bAnyPeer = IsUnspecified(m_Expected.GetFirst()->ai_addr);
}

bool CBindPort::IsPeerAllowed() const {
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

void CBindPort::Open(SOCKET hClient, const std::string& sBindAddress, bool bIPv4Only) {
    const addrinfo* pPeer = m_Expected.GetFirst();
    if (!sBindAddress.empty()) {
        m_Listener.SetLocalBindAddress(sBindAddress);
        m_Listener.CreateBound(0, SOCK_STREAM, AF_INET);
        m_Listener.Listen(BACKLOG);
    } else if (m_bAnyPeer) {
        Listen(ClientReachedAddress(hClient));
    } else {
        sockaddr_in6 source{};
        CWSocket::FindSourceAddress(pPeer->ai_addr, static_cast<int>(pPeer->ai_addrlen), source);
        Listen(source);
    }
    m_ListeningAddress = LocalAddressOf(m_Listener.GetHandle());
    if (IsUnspecified(AsAddress(m_ListeningAddress))) {
        const uint16_t nPort = m_ListeningAddress.sin6_port;
        m_ListeningAddress = ClientReachedAddress(hClient);
        m_ListeningAddress.sin6_port = nPort;
    }
    if (bIPv4Only && m_ListeningAddress.sin6_family != AF_INET) {
        ThrowSocketError(WSAEAFNOSUPPORT);
    }
}

void CBindPort::Listen(const sockaddr_in6& address) {
    m_Listener.Create(SOCK_STREAM, 0, address.sin6_family);
    m_Listener.Bind(AsAddress(address), LengthOf(address));
    m_Listener.Listen(BACKLOG);
}

// The port is not looked at: a server calls back from a port of its own.
bool CBindPort::IsExpected(const sockaddr_in6& address) const {
    if (!m_Filter.AllowsPeer(AsAddress(address), LengthOf(address))) {
        return false;
    }
    if (m_bAnyPeer) {
        return true;
    }
    const std::string sHost = HostBytes(AsAddress(address));
    for (const addrinfo* p = m_Expected.GetFirst(); p != nullptr; p = p->ai_next) {
        if (HostBytes(p->ai_addr) == sHost) {
            return true;
        }
    }
    return false;
}
