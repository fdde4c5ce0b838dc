#include "socks/udp/CUdpAssociation.h"

#include <cstring>

#include "net/io/FormatText.h"
#include "net/socket/CAddressList.h"
#include "net/socket/CWSocketException.h"
#include "socks/protocol/CUdpRequestHeader.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/protocol/SocksWire.h"

namespace {

void SetPort(sockaddr_storage& address, uint16_t nPort) {
    const uint16_t nNetwork = htons(nPort);
    std::memcpy(reinterpret_cast<BYTE*>(&address) + 2, &nNetwork, sizeof(nNetwork));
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
      m_Rules(pClient, settings) {}

// The client reached the server on the TCP connection's local address: its
// datagrams go to the same address.
void CUdpAssociation::Open() {
    m_Control.TakeUnreadData();  // bytes after the request are dropped as all others
    SAddress local = CUdpDatagramRules::LocalOf(m_Control.GetHandle());
    m_Rules.SetListeningPort(PortOf(local.Get()));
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
    SAddress requested{};
    Resolve(m_Request, AF_UNSPEC, requested);
    m_Rules.SetRequestedSender(requested, m_Request.m_Port);
}

void CUdpAssociation::Resolve(const CSocksAddress& destination, int nFamily, SAddress& address) {
    if (CUdpDatagramRules::NumericAddress(destination, address)) {
        return;
    }
    CAddressList list;
    CWSocket::ResolveDestination(list, destination.m_Name.data(),
                                 std::to_string(destination.m_Port).c_str(), SOCK_DGRAM, nFamily,
                                 0);
    address = CUdpDatagramRules::FirstOf(*list.GetFirst());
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
    m_Rules.SetOwnPort(nSocket, PortOf(CUdpDatagramRules::LocalOf(hSocket).Get()));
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
            m_Rules.SetOwnPort(nSocket, 0);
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
        sockaddr_storage source{};
        int nSourceLength = sizeof(source);
        int nReceived = 0;
        try {
            nReceived = m_Sockets[nSocket].ReceiveFrom(
                pData, MAX_UDP_PAYLOAD, reinterpret_cast<sockaddr*>(&source), &nSourceLength);
        } catch (const CWSocketException& e) {
            // Nothing left, or a receive that failed: the wait looks again.
            if (e.m_nErrorCode != WSAEMSGSIZE) {
                return true;
            }
            m_Rules.Dropped(CMetrics::EUdpDrop::TooLarge);
            continue;
        }
        const SAddress from =
            CUdpDatagramRules::FromSystem(reinterpret_cast<sockaddr*>(&source), nSourceLength);
        if (nSocket == CLIENT_SIDE ? !ToDestination(nReceived, from)
                                   : !ToClient(pData, nReceived, from)) {
            continue;
        }
        m_IdleDeadline = IdleDeadline();  // a datagram relayed either way
    }
    return true;
}

bool CUdpAssociation::ToDestination(int nLength, const SAddress& from) {
    CUdpRequestHeader header;
    SAddress to{};
    if (!m_Rules.TakeFromClient(m_Buffer.data(), nLength, from, header)) {
        return Drop(m_Rules.RefusalOf(from));
    }
    if (!FindDestination(header, to)) {
        return Drop(CMetrics::EUdpDrop::Unresolved);
    }
    if (!m_Rules.MaySendTo(to)) {
        return Drop(CMetrics::EUdpDrop::DestinationNotAllowed);
    }
    CWSocket* pOnward = OnwardSocket(to.m_Storage.ss_family);
    if (pOnward == nullptr) {
        return Drop(CMetrics::EUdpDrop::SendFailed);
    }
    const int nPayload = nLength - header.m_nLength;
    try {
        pOnward->SendTo(m_Buffer.data() + header.m_nLength, nPayload, to.Get(), to.m_nLength);
    } catch (const CWSocketException&) {
        // also 0.0.0.0/8 and ::, which the socket refuses
        return Drop(CMetrics::EUdpDrop::SendFailed);
    }
    m_Rules.SentToDestination(from, to);
    m_Rules.Relayed(CMetrics::EDirection::ToRemote, nPayload);
    return true;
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

// An answer only from a pair the client sent to, with a header naming it.
bool CUdpAssociation::ToClient(BYTE* pData, int nLength, const SAddress& from) {
    if (!m_Rules.TakeAnswer(from)) {
        return Drop(CMetrics::EUdpDrop::Stranger);
    }
    const int nHeader = CUdpDatagramRules::WriteAnswerHeader(from, pData);
    const SAddress& client = m_Rules.Client();
    try {
        m_Sockets[CLIENT_SIDE].SendTo(pData - nHeader, nHeader + nLength, client.Get(),
                                      client.m_nLength);
    } catch (const CWSocketException&) {
        return Drop(CMetrics::EUdpDrop::SendFailed);
    }
    m_Rules.Relayed(CMetrics::EDirection::ToClient, nLength);
    return true;
}

bool CUdpAssociation::Drop(CMetrics::EUdpDrop eReason) {
    m_Rules.Dropped(eReason);
    return false;
}

CDeadline CUdpAssociation::IdleDeadline() const {
    return CDeadline(m_dwIdleTimeout);
}

std::string CUdpAssociation::BeginLine(const std::string& sClient) const {
    return m_Rules.BeginLine(sClient);
}

std::string CUdpAssociation::EndLine(const std::string& sClient) const {
    return m_Rules.EndLine(sClient);
}
