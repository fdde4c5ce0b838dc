#include "socks/udp/CUdpDatagramRules.h"

#include <algorithm>
#include <cstring>

#include "net/io/FormatText.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "socks/protocol/SocketAddressText.h"

namespace {

using SAddress = CUdpDatagramRules::SAddress;

constexpr BYTE IPV4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint16_t PortOf(const SAddress& address) {
    return PortOf(address.Get());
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

bool SameHost(const SAddress& left, const SAddress& right) {
    size_t nLeft = 0;
    size_t nRight = 0;
    const BYTE* pLeft = HostBytes(left.m_Storage, nLeft);
    const BYTE* pRight = HostBytes(right.m_Storage, nRight);
    return left.m_Storage.ss_family == right.m_Storage.ss_family &&
           std::memcmp(pLeft, pRight, nLeft) == 0;
}

bool IsZeroHost(const SAddress& address) {
    size_t nCount = 0;
    const BYTE* p = HostBytes(address.m_Storage, nCount);
    return std::all_of(p, p + nCount, [](BYTE b) { return b == 0; });
}

void MakeIPv4(SAddress& address, const BYTE* pHost, uint16_t nPort) {
    address = {};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address.m_Storage);
    ipv4.sin_family = AF_INET;
    std::memcpy(&ipv4.sin_addr, pHost, IPV4_ADDRESS_LENGTH);
    ipv4.sin_port = htons(nPort);
    address.m_nLength = sizeof(sockaddr_in);
}

void MakeIPv6(SAddress& address, const BYTE* pHost, uint16_t nPort) {
    address = {};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address.m_Storage);
    ipv6.sin6_family = AF_INET6;
    std::memcpy(ipv6.sin6_addr.s6_addr, pHost, IPV6_ADDRESS_LENGTH);
    ipv6.sin6_port = htons(nPort);
    address.m_nLength = sizeof(sockaddr_in6);
}

void Unmap(SAddress& address) {
    if (address.m_Storage.ss_family != AF_INET6) {
        return;
    }
    const sockaddr_in6 ipv6 = reinterpret_cast<const sockaddr_in6&>(address.m_Storage);
    const BYTE* p = ipv6.sin6_addr.s6_addr;
    if (std::memcmp(p, IPV4_MAPPED_PREFIX, sizeof IPV4_MAPPED_PREFIX) == 0) {
        MakeIPv4(address, p + sizeof IPV4_MAPPED_PREFIX, ntohs(ipv6.sin6_port));
    }
}

}  // namespace

CUdpDatagramRules::CUdpDatagramRules(const sockaddr* pClient, const CSocksServerSettings& settings)
    : m_Filter(settings), m_Destinations(MOST_DESTINATIONS) {
    const int nLength = pClient->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    m_TcpClient = FromSystem(pClient, nLength);
}

SAddress CUdpDatagramRules::FromSystem(const sockaddr* pAddress, int nLength) {
    SAddress address{};
    address.m_nLength = std::clamp(nLength, 0, static_cast<int>(sizeof address.m_Storage));
    std::memcpy(&address.m_Storage, pAddress, static_cast<size_t>(address.m_nLength));
    Unmap(address);
    return address;
}

bool CUdpDatagramRules::NumericAddress(const CSocksAddress& destination, SAddress& address) {
    switch (destination.m_AddressType) {
        case ATYP_IPV4:
            MakeIPv4(address, destination.m_Address.data(), destination.m_Port);
            break;
        case ATYP_IPV6:
            MakeIPv6(address, destination.m_Address.data(), destination.m_Port);
            break;
        default:
            return false;
    }
    Unmap(address);
    return true;
}

SAddress CUdpDatagramRules::LocalOf(SOCKET hSocket) {
    sockaddr_storage local{};
    socklen_t nLength = sizeof(local);
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
        ThrowSocketError(0);
    }
    return FromSystem(reinterpret_cast<sockaddr*>(&local), static_cast<int>(nLength));
}

SAddress CUdpDatagramRules::FirstOf(const addrinfo& resolved) {
    return FromSystem(resolved.ai_addr, static_cast<int>(resolved.ai_addrlen));
}

void CUdpDatagramRules::SetRequestedSender(const SAddress& address, uint16_t nPort) {
    m_RequestedAddress = address;
    m_bRequestedAddress = !IsZeroHost(address);
    m_nRequestedPort = nPort;
}

bool CUdpDatagramRules::TakeFromClient(const BYTE* pData, int nLength, const SAddress& from,
                                       CUdpRequestHeader& header) const {
    return IsClient(from) && header.Parse(pData, nLength) && header.m_Reserved == 0 &&
           header.m_Fragment == UDP_WHOLE_DATAGRAM;
}

bool CUdpDatagramRules::MaySendTo(const SAddress& to) const {
    return !IsForbidden(to) && IsAllowed(to);
}

void CUdpDatagramRules::SentToDestination(const SAddress& from, const SAddress& to) {
    if (!m_bClientKnown) {
        m_Client = from;
        m_bClientKnown = true;
    }
    m_Destinations.Add(to.Get());
}

// From the client's IP address, and from DST.ADDR and DST.PORT of the
// request where they are not zero; once known, from the client's pair only.
bool CUdpDatagramRules::IsClient(const SAddress& from) const {
    if (m_bClientKnown) {
        return SameHost(from, m_Client) && PortOf(from) == PortOf(m_Client);
    }
    return SameHost(from, m_TcpClient) &&
           (!m_bRequestedAddress || SameHost(from, m_RequestedAddress)) &&
           (m_nRequestedPort == 0 || PortOf(from) == m_nRequestedPort);
}

// The server's listening port and the association's own ports on an
// address of this machine: the same test as for a CONNECT to the server
// itself, so that no datagram loops through the relay or the server.
bool CUdpDatagramRules::IsForbidden(const SAddress& to) const {
    const uint16_t nPort = PortOf(to);
    const bool bOwnPort =
        nPort == m_nListeningPort ||
        std::any_of(std::begin(m_nOwnPorts), std::end(m_nOwnPorts),
                    [nPort](uint16_t nOwn) { return nOwn != 0 && nOwn == nPort; });
    return bOwnPort && CWSocket::IsLocalAddress(to.Get(), to.m_nLength);
}

// The destination rules, once for each destination: one the client sent to
// already has passed them.
bool CUdpDatagramRules::IsAllowed(const SAddress& to) const {
    return m_Destinations.Contains(to.Get()) || m_Filter.Allows(to.Get(), to.m_nLength);
}

// An answer only from a pair the client sent to.
bool CUdpDatagramRules::TakeAnswer(const SAddress& from) const {
    return m_bClientKnown && m_Destinations.Contains(from.Get());
}

int CUdpDatagramRules::WriteAnswerHeader(const SAddress& from, BYTE* pData) {
    BYTE header[ANSWER_HEADER_ROOM] = {RESERVED, RESERVED, UDP_WHOLE_DATAGRAM};
    const int nHeader =
        ATYP_OFFSET + CUdpRequestHeader::WriteAddress(from.Get(), header + ATYP_OFFSET);
    std::memcpy(pData - nHeader, header, static_cast<size_t>(nHeader));
    return nHeader;
}

std::string CUdpDatagramRules::BeginLine(const std::string& sClient) const {
    return FormatText("Beginning UDP associate: %s:%d - relay port %d", sClient.c_str(),
                      PortOf(m_TcpClient), m_nOwnPorts[CLIENT_SIDE]);
}

void CUdpDatagramRules::Relayed(CMetrics::EDirection eDirection, int nBytes) {
    const bool bToRemote = eDirection == CMetrics::EDirection::ToRemote;
    ++(bToRemote ? m_Counts.m_nToDestinations : m_Counts.m_nToClient);
    CTrafficRecord::SUdpCounts& record = m_Counts.m_Record;
    ++(bToRemote ? record.m_nDatagramsToRemote : record.m_nDatagramsToClient);
    (bToRemote ? record.m_nBytesToRemote : record.m_nBytesToClient) +=
        static_cast<uint64_t>(nBytes);
    ProcessMetrics().UdpDatagramRelayed(eDirection, static_cast<uint64_t>(nBytes));
}

void CUdpDatagramRules::Dropped(CMetrics::EUdpDrop eReason, size_t nCount) {
    m_Counts.m_nDropped += nCount;
    m_Counts.m_Record.m_nDropped[static_cast<size_t>(eReason)] += nCount;
    for (size_t i = 0; i < nCount; ++i) {
        ProcessMetrics().UdpDatagramDropped(eReason);
    }
}

std::string CUdpDatagramRules::EndLine(const std::string& sClient) const {
    return FormatText(
        "Ending UDP associate: %s:%d - relay port %d, datagrams to destinations %llu, to the "
        "client %llu, dropped %llu",
        sClient.c_str(), PortOf(m_TcpClient), m_nOwnPorts[CLIENT_SIDE], m_Counts.m_nToDestinations,
        m_Counts.m_nToClient, m_Counts.m_nDropped);
}
