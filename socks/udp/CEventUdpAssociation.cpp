#include "socks/udp/CEventUdpAssociation.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/event/CEventPort.h"
#include "net/socket/CAddressList.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "socks/event/IEventConnectionOwner.h"
#include "socks/protocol/CUdpRequestHeader.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/protocol/SocksWire.h"
#include "socks/session/CSocksSession.h"

namespace {

// An answer is built and sent within one report, so one buffer serves every
// association of the thread: an association at rest holds none.
BYTE* AnswerBuffer() {
    thread_local std::vector<BYTE> buffer(CUdpDatagramRules::ANSWER_HEADER_ROOM + MAX_UDP_PAYLOAD);
    return buffer.data();
}

}  // namespace

CEventUdpAssociation::CEventUdpAssociation(IEventConnectionOwner& owner, CEventSocket& control,
                                           std::string sClient, CSocksSession& session,
                                           const CSocksServerSettings& settings,
                                           std::function<void()> onEnded)
    : m_Owner(owner),
      m_Control(control),
      m_sClient(std::move(sClient)),
      m_Session(session),
      m_Settings(settings),
      m_OnEnded(std::move(onEnded)),
      m_Rules(session.ClientAddress(), settings),
      m_IdleTimer(owner.Port(), [this] { OnIdleTimer(); }),
      m_WriteTimer(owner.Port(), [this] { OnSent(m_Control, WSAEWOULDBLOCK); }) {}

CEventUdpAssociation::~CEventUdpAssociation() = default;

// The request's DST.ADDR may be a name, which is looked up before the reply.
void CEventUdpAssociation::Start() {
    try {
        Open();
    } catch (const CWSocketException& e) {
        FailOpen(e.m_nErrorCode);
        return;
    }
    SAddress requested{};
    const CSocks5RequestDetails& request = m_Session.RequestDetails();
    if (CUdpDatagramRules::NumericAddress(request, requested)) {
        m_Rules.SetRequestedSender(requested, request.m_Port);
        Reply();
        return;
    }
    LookUp(request, AF_UNSPEC,
           [this, nPort = request.m_Port](int nResult, const SAddress& address) {
               if (nResult != 0) {
                   FailOpen(nResult);
                   return;
               }
               m_Rules.SetRequestedSender(address, nPort);
               Reply();
           });
}

// The client reached the server on the TCP connection's local address: its
// datagrams go to the same address.
void CEventUdpAssociation::Open() {
    SAddress local = CUdpDatagramRules::LocalOf(m_Control.GetHandle());
    m_Rules.SetListeningPort(PortOf(local.Get()));
    reinterpret_cast<sockaddr_in&>(local.m_Storage).sin_port = 0;  // the same place in IPv6
    CWSocket socket;
    socket.Create(SOCK_DGRAM, 0, local.m_Storage.ss_family);
    socket.Bind(local.Get(), local.m_nLength);
    OpenDatagramSocket(CLIENT_SIDE, socket);
    if (!m_Settings.m_ConnectBindAddress.empty()) {
        m_nBindFamily = BindAddressFamily();
        CWSocket onward;
        onward.SetLocalBindAddress(m_Settings.m_ConnectBindAddress);
        onward.CreateBound(0, SOCK_DGRAM, m_nBindFamily);
        OpenDatagramSocket(m_nBindFamily == AF_INET6 ? ONWARD_IPV6 : ONWARD_IPV4, onward);
    }
}

// Tied to the port and noted with its port; datagrams are taken from the
// moment the association begins.
void CEventUdpAssociation::OpenDatagramSocket(int nSocket, CWSocket& socket) {
    const SAddress local = CUdpDatagramRules::LocalOf(socket.GetHandle());
    auto pSocket = std::make_unique<CEventSocket>(m_Owner.Port(), *this);
    if (!pSocket->Attach(socket.Detach())) {
        ThrowSocketError(0);
    }
    m_pSockets[nSocket] = std::move(pSocket);
    m_Rules.SetOwnPort(nSocket, PortOf(local.Get()));
    if (m_bBegun) {
        m_pSockets[nSocket]->ReceiveFrom(MAX_UDP_PAYLOAD);
    }
}

int CEventUdpAssociation::BindAddressFamily() const {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    CAddressList list;
    const int nResult = list.Resolve(m_Settings.m_ConnectBindAddress.c_str(), "0", hints);
    if (nResult != 0) {
        ThrowSocketError(nResult);
    }
    return list.GetFirst()->ai_family;
}

void CEventUdpAssociation::FailOpen(int nError) {
    m_Session.Report(
        "CSocksClient::ServeUdpAssociate, Failed to open the UDP relay, error:%d, client:%s",
        nError, m_Session.ClientAddressText().c_str());
    for (auto& pSocket : m_pSockets) {
        pSocket.reset();
    }
    m_bReplying = true;
    m_WriteTimer.Start(m_Settings.m_WriteTimeout);
    m_Control.Send(m_Session.ReplyBytes(), m_Session.BuildFailure());
}

// The reply names the relay's socket toward the client.
void CEventUdpAssociation::Reply() {
    const int nLength = m_Session.BuildSocks5Reply(
        REPLY_SUCCEEDED, CWSocket::LocalAddressOf(m_pSockets[CLIENT_SIDE]->GetHandle()));
    m_bReplying = true;
    m_WriteTimer.Start(m_Settings.m_WriteTimeout);
    m_Control.Send(m_Session.ReplyBytes(), nLength);
}

// A failed reply ends the association before it began: no lines.
void CEventUdpAssociation::OnSent(CEventSocket&, int nError) {
    if (!m_bReplying) {
        return;
    }
    m_bReplying = false;
    m_WriteTimer.Cancel();
    if (nError != 0) {
        m_Session.ReportReplyFailure(nError);
        End();
    } else if (m_pSockets[CLIENT_SIDE] == nullptr) {
        End();  // the failure reply is out
    } else {
        Begin();
    }
}

void CEventUdpAssociation::Begin() {
    m_bBegun = true;
    m_Session.Report("%s", m_Rules.BeginLine(m_Session.ClientAddressText()).c_str());
    m_Session.Record().RelayBegan("-");
    m_Control.Receive(CONTROL_READ);
    for (auto& pSocket : m_pSockets) {
        if (pSocket != nullptr) {
            pSocket->ReceiveFrom(MAX_UDP_PAYLOAD);
        }
    }
    m_ullLastRelayed = GetTickCount64();
    m_IdleTimer.Start(m_Settings.IdleLimit());
}

void CEventUdpAssociation::Stop() {
    m_pszEnd = "stop";
    End();
}

// The sockets close at once; the connection frees the association.
void CEventUdpAssociation::End() {
    if (m_bEnded) {
        return;
    }
    m_bEnded = true;
    m_IdleTimer.Cancel();
    m_WriteTimer.Cancel();
    for (auto& pSocket : m_pSockets) {
        if (pSocket != nullptr) {
            pSocket->Close();
        }
    }
    // A datagram whose lookup has not come back is dropped with it.
    m_Rules.Dropped(CMetrics::EUdpDrop::Unresolved, m_Lookups.size());
    m_Lookups.clear();
    if (m_bBegun) {
        m_Session.Report("%s", m_Rules.EndLine(m_Session.ClientAddressText()).c_str());
        m_Session.Record().UdpAssociationEnded(m_Rules.Counts().m_Record, m_pszEnd);
    }
    m_OnEnded();
}

// Bytes the client sends on its connection are read and dropped; its close
// or a failure ends the association.
void CEventUdpAssociation::OnReceived(CEventSocket&, const BYTE*, int nLength, int nError) {
    if (m_bEnded) {
        return;
    }
    if (nError != 0 || nLength == 0) {
        m_pszEnd = nError != 0 ? "error" : "client_closed";
        End();
        return;
    }
    m_Control.Receive(CONTROL_READ);
}

void CEventUdpAssociation::OnConnected(CEventSocket&, int) {}

void CEventUdpAssociation::OnForwarded(CEventSocket&, EForward, int) {}

// A receive that failed otherwise (as after an unreachable port) is taken
// again, as a worker's wait looks again.
void CEventUdpAssociation::OnReceivedFrom(CEventSocket& socket, const BYTE* pData, int nLength,
                                          const sockaddr* pFrom, int nFromLength, int nError) {
    if (nError == WSAEMSGSIZE) {
        m_Rules.Dropped(CMetrics::EUdpDrop::TooLarge);
    } else if (nError == 0) {
        const SAddress from = CUdpDatagramRules::FromSystem(pFrom, nFromLength);
        if (&socket == m_pSockets[CLIENT_SIDE].get()) {
            ToDestination(pData, nLength, from);
        } else {
            ToClient(pData, nLength, from);
        }
    }
    if (!m_bEnded) {
        socket.ReceiveFrom(MAX_UDP_PAYLOAD);
    }
}

// A name is resolved as a CONNECT's is; one that does not resolve drops the
// datagram.
void CEventUdpAssociation::ToDestination(const BYTE* pData, int nLength, const SAddress& from) {
    CUdpRequestHeader header;
    if (!m_Rules.TakeFromClient(pData, nLength, from, header)) {
        m_Rules.Dropped(m_Rules.RefusalOf(from));
        return;
    }
    const BYTE* pPayload = pData + header.m_nLength;
    const int nPayload = nLength - header.m_nLength;
    SAddress to{};
    if (CUdpDatagramRules::NumericAddress(header, to)) {
        SendOnward(from, to, pPayload, nPayload);
        return;
    }
    if (m_Lookups.size() >= MOST_LOOKUPS) {
        m_Rules.Dropped(CMetrics::EUdpDrop::Unresolved);
        return;
    }
    LookUp(header, m_nBindFamily,
           [this, from, payload = std::vector<BYTE>(pPayload, pPayload + nPayload)](
               int nResult, const SAddress& address) {
               if (nResult != 0) {
                   m_Rules.Dropped(CMetrics::EUdpDrop::Unresolved);
                   return;
               }
               SendOnward(from, address, payload.data(), static_cast<int>(payload.size()));
           });
}

void CEventUdpAssociation::SendOnward(const SAddress& from, const SAddress& to, const BYTE* pData,
                                      int nLength) {
    if (!m_Rules.MaySendTo(to)) {
        m_Rules.Dropped(CMetrics::EUdpDrop::DestinationNotAllowed);
        return;
    }
    CEventSocket* pOnward = OnwardSocket(to.m_Storage.ss_family);
    // The socket refuses 0.0.0.0/8 and :: too.
    if (pOnward == nullptr || !pOnward->SendTo(pData, nLength, to.Get(), to.m_nLength)) {
        m_Rules.Dropped(CMetrics::EUdpDrop::SendFailed);
        return;
    }
    m_Rules.SentToDestination(from, to);
    Relayed(CMetrics::EDirection::ToRemote, nLength);
}

// A socket for the family when there may be one: with a bind address, only
// its family has one.
CEventSocket* CEventUdpAssociation::OnwardSocket(int nFamily) {
    const int nSocket = nFamily == AF_INET6 ? ONWARD_IPV6 : ONWARD_IPV4;
    if (m_pSockets[nSocket] == nullptr && m_Settings.m_ConnectBindAddress.empty()) {
        try {
            CWSocket socket;
            socket.CreateBound(0, SOCK_DGRAM, nFamily);
            OpenDatagramSocket(nSocket, socket);
        } catch (const CWSocketException&) {
            m_pSockets[nSocket].reset();
            m_Rules.SetOwnPort(nSocket, 0);
        }
    }
    return m_pSockets[nSocket].get();
}

// An answer only from a pair the client sent to, with a header naming it.
void CEventUdpAssociation::ToClient(const BYTE* pData, int nLength, const SAddress& from) {
    if (!m_Rules.TakeAnswer(from)) {
        m_Rules.Dropped(CMetrics::EUdpDrop::Stranger);
        return;
    }
    BYTE* const pAnswer = AnswerBuffer() + CUdpDatagramRules::ANSWER_HEADER_ROOM;
    std::memcpy(pAnswer, pData, static_cast<size_t>(nLength));
    const int nHeader = CUdpDatagramRules::WriteAnswerHeader(from, pAnswer);
    const SAddress& client = m_Rules.Client();
    if (!m_pSockets[CLIENT_SIDE]->SendTo(pAnswer - nHeader, nHeader + nLength, client.Get(),
                                         client.m_nLength)) {
        m_Rules.Dropped(CMetrics::EUdpDrop::SendFailed);
        return;
    }
    Relayed(CMetrics::EDirection::ToClient, nLength);
}

void CEventUdpAssociation::Relayed(CMetrics::EDirection eDirection, int nBytes) {
    m_Rules.Relayed(eDirection, nBytes);
    m_ullLastRelayed = GetTickCount64();
}

// No datagram relayed either way for the idle time-out ends it.
void CEventUdpAssociation::OnIdleTimer() {
    const ULONGLONG ullIdle = GetTickCount64() - m_ullLastRelayed;
    if (ullIdle >= m_Settings.m_IdleTimeout) {
        m_pszEnd = "idle_timeout";
        End();
        return;
    }
    m_IdleTimer.Start(static_cast<DWORD>(m_Settings.m_IdleTimeout - ullIdle));
}

// As a CONNECT's name is looked up, for the family asked for. A datagram's
// lookup is the association's until it answers.
void CEventUdpAssociation::LookUp(const CSocksAddress& destination, int nFamily, COnLookedUp then) {
    const std::string sHost = destination.m_Name.data();
    const std::string sService = std::to_string(destination.m_Port);
    int nKept = 0;
    CAddressList kept;
    if (m_Owner.Resolver().FindKept(sHost, sService, nKept, kept)) {
        Answer(nKept, kept, nFamily, then);
        return;
    }
    const auto position = m_Lookups.emplace(m_Lookups.end());
    *position = m_Owner.Resolver().Lookup(m_sClient, sHost, sService,
                                          [this, position, nFamily, then = std::move(then)](
                                              int nResult, const CAddressList& addresses) {
                                              const COnLookedUp onLookedUp = then;
                                              m_Lookups.erase(position);
                                              Answer(nResult, addresses, nFamily, onLookedUp);
                                          });
}

void CEventUdpAssociation::Answer(int nResult, const CAddressList& addresses, int nFamily,
                                  const COnLookedUp& then) {
    const addrinfo* pFound = nullptr;
    for (const addrinfo* p = addresses.GetFirst(); nResult == 0 && p != nullptr; p = p->ai_next) {
        if (nFamily == AF_UNSPEC || p->ai_family == nFamily) {
            pFound = p;
            break;
        }
    }
    if (nResult == 0 && pFound == nullptr) {
        nResult = WSAHOST_NOT_FOUND;
    }
    then(nResult, pFound != nullptr ? CUdpDatagramRules::FirstOf(*pFound) : SAddress{});
}
