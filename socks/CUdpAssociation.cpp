#include "socks/CUdpAssociation.h"

#include <cstring>

#include "net/CAddressList.h"
#include "net/CWSocketException.h"
#include "net/FormatText.h"
#include "socks/CUdpRequestHeader.h"
#include "socks/SocketAddressText.h"
#include "socks/SocksWire.h"

namespace {

constexpr BYTE IPV4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint16_t PortOf(const sockaddr_storage& address) {
    return PortOf(reinterpret_cast<const sockaddr*>(&address));
}

void SetPort(sockaddr_storage& address, uint16_t nPort) {
    const uint16_t nNetwork = htons(nPort);
    std::memcpy(reinterpret_cast<BYTE*>(&address) + 2, &nNetwork, sizeof(nNetwork));
}

// The address bytes of an IPv4 or IPv6 socket address, and their count.
const BYTE* HostBytes(const sockaddr_storage& address, size_t& nCount) {
    if (address.ss_family == AF_INET) {
        nCount = IPV4_ADDRESS_LENGTH;
        return reinterpret_cast<const BYTE*>(
            &reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    }
    nCount = IPV6_ADDRESS_LENGTH;
    return reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
}

bool SameHost(const sockaddr_storage& left, const sockaddr_storage& right) {
    size_t nLeft = 0;
    size_t nRight = 0;
    const BYTE* pLeft = HostBytes(left, nLeft);
    const BYTE* pRight = HostBytes(right, nRight);
    return left.ss_family == right.ss_family && std::memcmp(pLeft, pRight, nLeft) == 0;
}

bool IsZeroHost(const sockaddr_storage& address) {
    size_t nCount = 0;
    const BYTE* p = HostBytes(address, nCount);
    for (size_t i = 0; i < nCount; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

void MakeIPv4(sockaddr_storage& address, int& nLength, const BYTE* pHost, uint16_t nPort) {
    address = {};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    ipv4.sin_family = AF_INET;
    std::memcpy(&ipv4.sin_addr, pHost, IPV4_ADDRESS_LENGTH);
    ipv4.sin_port = htons(nPort);
    nLength = sizeof(sockaddr_in);
}

void MakeIPv6(sockaddr_storage& address, int& nLength, const BYTE* pHost, uint16_t nPort) {
    address = {};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    ipv6.sin6_family = AF_INET6;
    std::memcpy(ipv6.sin6_addr.s6_addr, pHost, IPV6_ADDRESS_LENGTH);
    ipv6.sin6_port = htons(nPort);
    nLength = sizeof(sockaddr_in6);
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for, so that a
// dual-stack listener's clients and a request's mapped destinations compare,
// are refused and are sent to as IPv4.
void Unmap(sockaddr_storage& address, int& nLength) {
    if (address.ss_family != AF_INET6) {
        return;
    }
    const sockaddr_in6 ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    const BYTE* p = ipv6.sin6_addr.s6_addr;
    if (std::memcmp(p, IPV4_MAPPED_PREFIX, sizeof IPV4_MAPPED_PREFIX) == 0) {
        MakeIPv4(address, nLength, p + sizeof IPV4_MAPPED_PREFIX, ntohs(ipv6.sin6_port));
    }
}

}  // namespace

CUdpAssociation::CUdpAssociation(CSocksSocket& control, const sockaddr* pClient,
                                 const CSocks5RequestDetails& request,
                                 const CSocksServerSettings& settings, HANDLE hStopEvent)
    : m_Control(control),
      m_Request(request),
      m_sBindAddress(settings.m_ConnectBindAddress),
      m_dwIdleTimeout(settings.IdleLimit()),
      m_hStopEvent(hStopEvent),
      m_Filter(settings),
      m_Destinations(MOST_DESTINATIONS) {
    m_TcpClient.m_Storage = {};
    m_TcpClient.m_nLength =
        pClient->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&m_TcpClient.m_Storage, pClient, static_cast<size_t>(m_TcpClient.m_nLength));
    Unmap(m_TcpClient.m_Storage, m_TcpClient.m_nLength);
}

// The client reached the server on the TCP connection's local address: its
// datagrams go to the same address.
void CUdpAssociation::Open() {
    m_Control.TakeUnreadData();  // bytes after the request are dropped as all others
    SAddress local{};
    socklen_t nLength = sizeof(local.m_Storage);
    if (getsockname(m_Control.GetHandle(), reinterpret_cast<sockaddr*>(&local.m_Storage),
                    &nLength) != 0) {
        ThrowSocketError(0);
    }
    local.m_nLength = static_cast<int>(nLength);
    Unmap(local.m_Storage, local.m_nLength);
    m_nListeningPort = PortOf(local.m_Storage);
    SetPort(local.m_Storage, 0);
    m_Sockets[CLIENT_SIDE].Create(SOCK_DGRAM, 0, local.m_Storage.ss_family);
    m_Sockets[CLIENT_SIDE].Bind(local.Get(), local.m_nLength);
    Select(CLIENT_SIDE);
    ReadRequestedSender();
    if (!m_sBindAddress.empty()) {
        m_nBindFamily = BindAddressFamily();
        OpenOnward(m_nBindFamily);
    }
    m_Buffer.resize(ANSWER_HEADER_ROOM + MAX_UDP_PAYLOAD);
    m_IdleDeadline = IdleDeadline();
}

// A request's DST.ADDR and DST.PORT name where the client will send from,
// or are zero when the client does not know it yet.
void CUdpAssociation::ReadRequestedSender() {
    Resolve(m_Request, AF_UNSPEC, m_RequestedAddress);
    m_bRequestedAddress = !IsZeroHost(m_RequestedAddress.m_Storage);
    m_nRequestedPort = m_Request.m_Port;
}

template <typename TDestination>
void CUdpAssociation::Resolve(const TDestination& destination, int nFamily, SAddress& address) {
    switch (destination.m_AddressType) {
        case ATYP_IPV4:
            MakeIPv4(address.m_Storage, address.m_nLength, destination.m_Address.data(),
                     destination.m_Port);
            break;
        case ATYP_IPV6:
            MakeIPv6(address.m_Storage, address.m_nLength, destination.m_Address.data(),
                     destination.m_Port);
            break;
        default: {
            CAddressList list;
            CWSocket::ResolveDestination(list, destination.m_Name.data(),
                                         std::to_string(destination.m_Port).c_str(), SOCK_DGRAM,
                                         nFamily, 0);
            const addrinfo* pFirst = list.GetFirst();
            address.m_Storage = {};
            address.m_nLength = static_cast<int>(
                std::min(static_cast<size_t>(pFirst->ai_addrlen), sizeof(address.m_Storage)));
            std::memcpy(&address.m_Storage, pFirst->ai_addr,
                        static_cast<size_t>(address.m_nLength));
            break;
        }
    }
    Unmap(address.m_Storage, address.m_nLength);
}

int CUdpAssociation::BindAddressFamily() const {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    CAddressList list;
    const int nResult = list.Resolve(m_sBindAddress.c_str(), "0", hints);
    if (nResult != 0) {
        ThrowSocketError(nResult);
    }
    return list.GetFirst()->ai_family;
}

// Bound as onward connections are: to the bind address, else to the
// wildcard address of the family, on a port the system chooses.
void CUdpAssociation::OpenOnward(int nFamily) {
    const int nSocket = nFamily == AF_INET6 ? ONWARD_IPV6 : ONWARD_IPV4;
    m_Sockets[nSocket].SetLocalBindAddress(m_sBindAddress);
    m_Sockets[nSocket].CreateBound(0, SOCK_DGRAM, nFamily);
    Select(nSocket);
}

void CUdpAssociation::Select(int nSocket) {
    const SOCKET hSocket = m_Sockets[nSocket].GetHandle();
    if (WSAEventSelect(hSocket, m_Events[nSocket], FD_READ) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
    sockaddr_storage local{};
    socklen_t nLength = sizeof(local);
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
        ThrowSocketError(0);
    }
    m_nPorts[nSocket] = PortOf(local);
}

// A socket for the family when there may be one: with a bind address, only
// its family has one.
CWSocket* CUdpAssociation::OnwardSocket(int nFamily) {
    const int nSocket = nFamily == AF_INET6 ? ONWARD_IPV6 : ONWARD_IPV4;
    if (m_Sockets[nSocket].GetHandle() == INVALID_SOCKET && m_sBindAddress.empty()) {
        try {
            OpenOnward(nFamily);
        } catch (const CWSocketException&) {
            m_Sockets[nSocket].Close();
        }
    }
    return m_Sockets[nSocket].GetHandle() != INVALID_SOCKET ? &m_Sockets[nSocket] : nullptr;
}

// What the client sent on its connection before the wait counts first: a
// close seen by the reads would not be reported again.
bool CUdpAssociation::Step() {
    if (m_Control.HasNetworkEvents(FD_READ | FD_CLOSE)) {
        return ServeControl();
    }
    return WaitAndServe() && !m_IdleDeadline.HasPassed();
}

// The stop event first, then the connection; the datagram socket served
// last comes last, so that a busy one cannot starve the others. A time-out
// is the idle deadline's.
bool CUdpAssociation::WaitAndServe() {
    HANDLE handles[2 + SOCKETS] = {m_hStopEvent, m_Control.SocketEvent()};
    int sockets[SOCKETS] = {};
    DWORD nCount = 2;
    for (int i = 1; i <= SOCKETS; ++i) {
        const int nSocket = (m_nLastServed + i) % SOCKETS;
        if (m_Sockets[nSocket].GetHandle() != INVALID_SOCKET) {
            sockets[nCount - 2] = nSocket;
            handles[nCount++] = m_Events[nSocket];
        }
    }
    const DWORD dwResult =
        WaitForMultipleObjects(nCount, handles, FALSE, m_IdleDeadline.Remaining());
    if (dwResult == WAIT_OBJECT_0 + 1) {
        return m_Control.GatherNetworkEvents() && ServeControl();
    }
    if (dwResult >= WAIT_OBJECT_0 + 2 && dwResult < WAIT_OBJECT_0 + nCount) {
        m_nLastServed = sockets[dwResult - WAIT_OBJECT_0 - 2];
        return ServeSocket(m_nLastServed);
    }
    return false;
}

// Bytes the client sends on its connection are read and dropped; its close
// or a failure ends the association.
bool CUdpAssociation::ServeControl() {
    if (m_Control.HasNetworkEvents(FD_READ)) {
        m_Control.ConsumeNetworkEvents(FD_READ);
        try {
            if (m_Control.Receive(m_Buffer.data(), static_cast<int>(m_Buffer.size()), 0) == 0) {
                return false;
            }
        } catch (const CWSocketException& e) {
            if (e.m_nErrorCode != WSAEWOULDBLOCK) {
                return false;
            }
        }
    }
    return !m_Control.HasNetworkEvents(FD_CLOSE);
}

// Datagrams toward destinations are received at the buffer's start, their
// header in front; answers behind room for the header they get.
bool CUdpAssociation::ServeSocket(int nSocket) {
    const int nOffset = nSocket == CLIENT_SIDE ? 0 : ANSWER_HEADER_ROOM;
    BYTE* pData = m_Buffer.data() + nOffset;
    for (int i = 0; i < DATAGRAMS_PER_WAKE; ++i) {
        SAddress from{};
        from.m_nLength = sizeof(from.m_Storage);
        int nReceived = 0;
        try {
            nReceived = m_Sockets[nSocket].ReceiveFrom(pData, MAX_UDP_PAYLOAD,
                                                       reinterpret_cast<sockaddr*>(&from.m_Storage),
                                                       &from.m_nLength);
        } catch (const CWSocketException& e) {
            // Nothing left, or a receive that failed: the wait looks again.
            if (e.m_nErrorCode != WSAEMSGSIZE) {
                return true;
            }
            ++m_nDropped;
            continue;
        }
        Unmap(from.m_Storage, from.m_nLength);
        if (nSocket == CLIENT_SIDE ? !ToDestination(nReceived, from)
                                   : !ToClient(pData, nReceived, from)) {
            ++m_nDropped;
            continue;
        }
        ++(nSocket == CLIENT_SIDE ? m_nToDestinations : m_nToClient);
        m_IdleDeadline = IdleDeadline();  // a datagram relayed either way
    }
    return true;
}

bool CUdpAssociation::ToDestination(int nLength, const SAddress& from) {
    CUdpRequestHeader header;
    SAddress to{};
    if (!IsClient(from) || !header.Parse(m_Buffer.data(), nLength) || header.m_Reserved != 0 ||
        header.m_Fragment != UDP_WHOLE_DATAGRAM || !FindDestination(header, to) ||
        IsForbidden(to) || !IsAllowed(to)) {
        return false;
    }
    CWSocket* pOnward = OnwardSocket(to.m_Storage.ss_family);
    if (pOnward == nullptr) {
        return false;
    }
    try {
        pOnward->SendTo(m_Buffer.data() + header.m_nLength, nLength - header.m_nLength, to.Get(),
                        to.m_nLength);
    } catch (const CWSocketException&) {
        return false;  // also 0.0.0.0/8 and ::, which the socket refuses
    }
    if (!m_bClientKnown) {
        m_Client = from;
        m_bClientKnown = true;
    }
    m_Destinations.Add(to.Get());
    return true;
}

// From the client's IP address, and from DST.ADDR and DST.PORT of the
// request where they are not zero; once known, from the client's pair only.
bool CUdpAssociation::IsClient(const SAddress& from) const {
    if (m_bClientKnown) {
        return SameHost(from.m_Storage, m_Client.m_Storage) &&
               PortOf(from.m_Storage) == PortOf(m_Client.m_Storage);
    }
    return SameHost(from.m_Storage, m_TcpClient.m_Storage) &&
           (!m_bRequestedAddress || SameHost(from.m_Storage, m_RequestedAddress.m_Storage)) &&
           (m_nRequestedPort == 0 || PortOf(from.m_Storage) == m_nRequestedPort);
}

// A name is resolved as a CONNECT's is; one that does not resolve drops the
// datagram.
bool CUdpAssociation::FindDestination(const CUdpRequestHeader& header, SAddress& to) const {
    try {
        Resolve(header, m_nBindFamily, to);
    } catch (const CWSocketException&) {
        return false;
    }
    return true;
}

// The server's listening port and the association's own ports on an
// address of this machine: the same test as for a CONNECT to the server
// itself, so that no datagram loops through the relay or the server.
bool CUdpAssociation::IsForbidden(const SAddress& to) const {
    const uint16_t nPort = PortOf(to.m_Storage);
    bool bOwnPort = nPort == m_nListeningPort;
    for (int i = 0; i < SOCKETS; ++i) {
        bOwnPort = bOwnPort || (m_Sockets[i].GetHandle() != INVALID_SOCKET && nPort == m_nPorts[i]);
    }
    return bOwnPort && CWSocket::IsLocalAddress(to.Get(), to.m_nLength);
}

// The destination rules, once for each destination: one the client sent to
// already has passed them.
bool CUdpAssociation::IsAllowed(const SAddress& to) const {
    return m_Destinations.Contains(to.Get()) || m_Filter.Allows(to.Get(), to.m_nLength);
}

// An answer only from a pair the client sent to, with a header naming it.
bool CUdpAssociation::ToClient(BYTE* pData, int nLength, const SAddress& from) {
    if (!m_bClientKnown || !m_Destinations.Contains(from.Get())) {
        return false;
    }
    BYTE header[ANSWER_HEADER_ROOM] = {RESERVED, RESERVED, UDP_WHOLE_DATAGRAM};
    const int nHeader =
        ATYP_OFFSET + CUdpRequestHeader::WriteAddress(from.Get(), header + ATYP_OFFSET);
    BYTE* pAnswer = pData - nHeader;
    std::memcpy(pAnswer, header, static_cast<size_t>(nHeader));
    try {
        m_Sockets[CLIENT_SIDE].SendTo(pAnswer, nHeader + nLength, m_Client.Get(),
                                      m_Client.m_nLength);
    } catch (const CWSocketException&) {
        return false;
    }
    return true;
}

CDeadline CUdpAssociation::IdleDeadline() const {
    return CDeadline(m_dwIdleTimeout);
}

std::string CUdpAssociation::BeginLine(const std::string& sClient) const {
    return FormatText("Beginning UDP associate: %s:%d - relay port %d", sClient.c_str(),
                      PortOf(m_TcpClient.m_Storage), m_nPorts[CLIENT_SIDE]);
}

std::string CUdpAssociation::EndLine(const std::string& sClient) const {
    return FormatText(
        "Ending UDP associate: %s:%d - relay port %d, datagrams to destinations %llu, to the "
        "client %llu, dropped %llu",
        sClient.c_str(), PortOf(m_TcpClient.m_Storage), m_nPorts[CLIENT_SIDE], m_nToDestinations,
        m_nToClient, m_nDropped);
}
