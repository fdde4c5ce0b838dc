#include "socks/worker/CSocksClient.h"

#include <algorithm>
#include <cstring>

#include "net/socket/CAddressList.h"
#include "net/socket/CWSocketException.h"
#include "socks/bind/BindLines.h"
#include "socks/bind/CBindRequest.h"
#include "socks/event/CWorkerTask.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/protocol/SocksWire.h"
#include "socks/rules/CDestinationFilter.h"
#include "socks/session/CSocksClientConnection.h"
#include "socks/udp/CUdpAssociation.h"
#include "socks/worker/CRelay.h"

namespace {

// Room for the largest message a session reads.
constexpr int MESSAGE_BUFFER = PROXY_HEADER_BUFFER;
static_assert(MESSAGE_BUFFER >= CONNECTION_REQUEST_BUFFER &&
              MESSAGE_BUFFER >= REQUEST_DETAILS_BUFFER &&
              MESSAGE_BUFFER >= SOCKS4A_HOST_NAME_BUFFER &&
              MESSAGE_BUFFER >= USER_AUTHENTICATION_BUFFER);

}  // namespace

CSocksClient::CSocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                           IVarnelError& errorSink, CLoginGuard& logins)
    : CThreadPoolClient(setup),
      m_WorkerSettings(settings),
      m_pErrorSink(&errorSink),
      m_pLogins(&logins) {}

CSocksClient::~CSocksClient() = default;

DWORD CSocksClient::HandlesPerWorker(const CSocksServerSettings& settings) {
    const DWORD dwOwnEvents = 3 * EVENT_HANDLES;  // the stop event and one for each socket
    return CThreadPoolClient::HANDLES + dwOwnEvents + TIMER_HANDLES +
           CRelayBuffers::HandlesFor(static_cast<int>(settings.m_RelayBufferSize)) +
           2 * SOCKET_HANDLES;
}

CSocksSocket& CSocksClient::Connection() {
    return m_pConnection->m_Socket;
}

BOOL CSocksClient::RequestStop() {
    CThreadPoolClient::RequestStop();
    return m_StopClientEvent.SetEvent();
}

BOOL CSocksClient::OnThreadStart() {
    // A stop that reached the previous thread while it was idle must not
    // break off the first client of this one.
    m_StopClientEvent.ResetEvent();
    // Beside event threads a worker serves no session, so needs no timer: at
    // rest it then holds only what its thread waits on.
    if (m_WorkerSettings.m_EventThreads != 0) {
        return TRUE;
    }
    return m_ReadTimer.Create(true, nullptr, nullptr) ? TRUE : FALSE;
}

BOOL CSocksClient::HandleRequest(const CThreadPoolRequest& request) {
    // An event thread's blocking work.
    if (auto* pTask = dynamic_cast<CWorkerTask*>(request.m_pData.get())) {
        pTask->Run();
        return TRUE;
    }
    m_pConnection = static_cast<CSocksClientConnection*>(request.m_pData.get());
    m_pSettings = m_pConnection->m_pSettings.get();
    ServeConnection();
    m_Onward.reset();
    m_Session.reset();
    m_pSettings = nullptr;
    m_pConnection = nullptr;
    return TRUE;
}

// Every operation ends before it returns, so one call runs the session to
// its end.
void CSocksClient::ServeConnection() {
    // Notifications for the sockets of an earlier connection are stale.
    m_LanSocketEvent.ResetEvent();
    m_InternetSocketEvent.ResetEvent();
    m_Deadline = m_pSettings->NegotiationDeadline();
    Connection().SetDeadline(m_Deadline);
    Connection().SetReadWaits(m_pSettings->m_ReadTimeout, m_ReadTimer, m_StopClientEvent);
    m_Onward.emplace();
    m_Onward->SetDeadline(m_Deadline);
    CSocksClientConnection& connection = *m_pConnection;
    m_Session.emplace(*m_pSettings, *m_pErrorSink, *m_pLogins, connection.GetAddress(), *this);
    m_Session->Record().SetAcceptedAt(connection.m_AcceptedAt);
    if (connection.ExpectsProxyHeader()) {
        m_Session->ExpectProxyHeader();
    }
    m_Session->Start();
}

int CSocksClient::ReadMessage(int nSize, bool bFirst, const CParse& parse) {
    BYTE buffer[MESSAGE_BUFFER];
    const int nRoom = std::min(nSize, MESSAGE_BUFFER);
    // The session needs to know only that the read failed, not why.
    return Connection().ReadMessage(buffer, nRoom, bFirst, parse) ? RESULT_OK : WSAECONNRESET;
}

// A worker may block: the work runs now.
int CSocksClient::RunOnWorker(std::function<void()> work) {
    work();
    return RESULT_OK;
}

int CSocksClient::SendToClient(const BYTE* pData, int nLength) {
    try {
        Connection().SendWithTimeout(pData, nLength, m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException& e) {
        return e.m_nErrorCode;
    }
    return RESULT_OK;
}

int CSocksClient::Resolve(const std::string& sHost, const std::string& sService,
                          CAddressList& destinations) {
    try {
        CWSocket::ResolveDestination(destinations, sHost.c_str(), sService.c_str(), SOCK_STREAM,
                                     AF_UNSPEC, 0);
    } catch (const CWSocketException& e) {
        return e.m_nErrorCode;
    }
    return RESULT_OK;
}

int CSocksClient::Connect(const CAddressList& destinations, const std::string& sService) {
    try {
        m_Onward->SetLocalBindAddress(m_pSettings->m_ConnectBindAddress);
        // The read timer is free while the worker connects.
        m_Onward->CreateConnected(destinations, sService.c_str(), SOCK_STREAM,
                                  m_pSettings->ConnectLimit(), m_ReadTimer, m_StopClientEvent,
                                  m_InternetSocketEvent);
    } catch (const CWSocketException& e) {
        return e.m_nErrorCode;
    }
    return RESULT_OK;
}

bool CSocksClient::WatchClient(DWORD& dwError) {
    if (Connection().SelectEvents(m_LanSocketEvent) == SOCKET_ERROR) {
        dwError = GetLastError();
        return false;
    }
    return true;
}

// A socket never made, after a failed lookup, fails here as it is.
bool CSocksClient::WatchOnward(DWORD& dwError) {
    if (m_Onward->SelectEvents(m_InternetSocketEvent) == SOCKET_ERROR) {
        dwError = GetLastError();
        return false;
    }
    return true;
}

const char* CSocksClient::AdmitClient(const sockaddr* pClientAddress) {
    return m_pConnection->AdmitNamedClient(m_pSettings->m_AllowClients, pClientAddress);
}

SOCKET CSocksClient::OnwardSocket() const {
    return m_Onward.has_value() ? m_Onward->GetHandle() : INVALID_SOCKET;
}

sockaddr_in6 CSocksClient::BoundAddress() const {
    return CWSocket::LocalAddressOf(OnwardSocket());
}

sockaddr_in6 CSocksClient::RemoteAddress() const {
    return CWSocket::PeerAddressOf(OnwardSocket());
}

uint16_t CSocksClient::ServedPort() const {
    return m_pConnection->m_nListeningPort;
}

bool CSocksClient::IsLocalAddress(const sockaddr* pAddress, int nLength) const {
    return CWSocket::IsLocalAddress(pAddress, nLength);
}

int CSocksClient::Relay() {
    RelayData(*m_Onward);
    return RESULT_OK;
}

// The reply names the relay's socket toward the client; the association
// then keeps this worker until it ends.
int CSocksClient::ServeUdpAssociate() {
    CUdpAssociation association(Connection(), Session().ClientAddress(), Session().RequestDetails(),
                                *m_pSettings, m_StopClientEvent);
    try {
        association.Open();
    } catch (const CWSocketException& e) {
        Session().Report(
            "CSocksClient::ServeUdpAssociate, Failed to open the UDP relay, error:%d, client:%s",
            e.m_nErrorCode, Session().ClientAddressText().c_str());
        Session().SendFailure();
        return RESULT_OK;
    }
    if (!Session().SendSocks5Reply(REPLY_SUCCEEDED,
                                   CWSocket::LocalAddressOf(association.ClientSideHandle()))) {
        return RESULT_OK;
    }
    Session().Report("%s", association.BeginLine(Session().ClientAddressText()).c_str());
    Session().Record().RelayBegan("-");
    while (association.Step() && !IsStopRequested()) {
    }
    Session().Report("%s", association.EndLine(Session().ClientAddressText()).c_str());
    const char* pszEnd = IsStopRequested()            ? "stop"
                         : association.IdleTimedOut() ? "idle_timeout"
                                                      : "client_closed";
    Session().Record().UdpAssociationEnded(association.RecordCounts(), pszEnd);
    return RESULT_OK;
}

// BIND: the first reply names the listening socket, the second the peer
// that connected to it, and the relay runs as for CONNECT. An end before
// either is answered with REP 1 or CD 91; a peer the destination rules
// refuse, as a CONNECT to it is, with REP 2 or CD 91.
int CSocksClient::ServeBind() {
    const CDestinationFilter filter(*m_pSettings);
    CBindRequest bind(Connection(), m_InternetSocketEvent, m_StopClientEvent, filter);
    switch (OpenBindPort(bind)) {
        case EBindPort::Open:
            break;
        case EBindPort::Failed:
            Session().SendFailure();
            return RESULT_OK;
        case EBindPort::Refused:
            Session().SendRefusal();
            return RESULT_OK;
    }
    ReportBindLine(Session(), "Listening", bind.ListeningAddress());
    if (!Session().SendGrant(bind.ListeningAddress())) {
        return RESULT_OK;
    }
    CSocksSocket peer;
    if (!TakeBindPeer(bind, peer)) {
        Session().SendFailure();
        return RESULT_OK;
    }
    if (!SendSecondBindReply(bind.PeerAddress())) {
        return RESULT_OK;
    }
    Session().ReportRelayBegin();
    RelayData(peer);
    Session().ReportRelayEnd();
    return RESULT_OK;
}

// The client sends nothing between the two replies, so it acknowledges the
// first only when its delayed acknowledgement fires (some 40 ms); with
// Nagle's algorithm on, the second would wait for that. Off for this one
// send only: the relay's small pieces coalesce better with it on.
bool CSocksClient::SendSecondBindReply(const sockaddr_in6& peerAddress) {
    Connection().SetNoDelay(true);
    const bool bSent = Session().SendGrant(peerAddress);
    Connection().SetNoDelay(false);
    return bSent;
}

CSocksClient::EBindPort CSocksClient::OpenBindPort(CBindRequest& bind) {
    CSocksSession& session = Session();
    // The resolver would read the peer's name only up to the zero byte.
    if (session.RemoteHost().find('\0') != std::string::npos) {
        ReportBindZeroByte(session);
        return EBindPort::Failed;
    }
    try {
        bind.ExpectPeer(session.RemoteHost().c_str());
        if (!bind.IsPeerAllowed()) {
            ReportBindRefusal(session);
            return EBindPort::Refused;
        }
        bind.Open(m_pSettings->m_ConnectBindAddress, !session.IsSocks5());
    } catch (const CWSocketException& e) {
        ReportBindOpenFailure(session, e.m_nErrorCode);
        return EBindPort::Failed;
    }
    return EBindPort::Open;
}

// Strangers are turned away until the expected peer connects; it becomes
// the remote end of the relay lines.
bool CSocksClient::TakeBindPeer(CBindRequest& bind, CSocksSocket& peer) {
    const CDeadline deadline = m_pSettings->ConnectDeadline();
    CBindRequest::EWait eResult;
    while ((eResult = bind.WaitForPeer(peer, deadline)) == CBindRequest::EWait::Stranger) {
        ReportBindLine(Session(), "Turning away", bind.PeerAddress());
    }
    if (eResult == CBindRequest::EWait::TimedOut) {
        ReportBindTimeout(Session());
    }
    if (eResult != CBindRequest::EWait::Taken) {
        return false;
    }
    ReportBindLine(Session(), "Taking", bind.PeerAddress());
    SetBindPeer(Session(), bind.PeerAddress());
    if (peer.SelectEvents(m_InternetSocketEvent) == SOCKET_ERROR) {
        ReportBindWatchFailure(Session(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

// The worker's buffers take the configured size before the first piece.
void CSocksClient::RelayData(CSocksSocket& onward) {
    m_RelayOutcome = CRelayOutcome();
    ULONGLONG ullUnread = 0;
    if (!SendUnreadClientData(onward, ullUnread)) {
        return;
    }
    ProcessMetrics().BytesRelayed(CMetrics::EDirection::ToRemote, ullUnread);
    m_RelayBuffers.Prepare(static_cast<int>(m_pSettings->m_RelayBufferSize));
    RelayUntilEnd(onward);
    m_RelayBuffers.DiscardPending();
    m_RelayOutcome.m_ullSent += ullUnread;
}

// Steady traffic keeps the sockets ready, so the wait may never see the stop
// event; the stop flag still ends the relay.
void CSocksClient::RelayUntilEnd(CSocksSocket& onward) {
    CRelay relay(Connection(), onward, m_RelayBuffers, *m_pSettings, m_StopClientEvent);
    while (relay.Step()) {
        if (IsStopRequested()) {
            relay.Stop();
            break;
        }
    }
    m_RelayOutcome = relay.Outcome();
}

// Bytes the client sent after its last message go to the destination first.
bool CSocksClient::SendUnreadClientData(CSocksSocket& onward, ULONGLONG& ullSent) {
    const std::vector<BYTE> unread = Connection().TakeUnreadData();
    if (unread.empty()) {
        return true;
    }
    try {
        onward.SendWithTimeout(unread.data(), static_cast<int>(unread.size()),
                               m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException&) {
        return false;
    }
    ullSent = unread.size();
    return true;
}
