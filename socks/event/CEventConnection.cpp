#include "socks/event/CEventConnection.h"

#include <algorithm>
#include <utility>

#include "net/event/CEventPort.h"
#include "net/socket/CAddressList.h"
#include "net/socket/CConnectPlan.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "socks/event/IEventConnectionOwner.h"
#include "socks/lookup/CEventResolver.h"
#include "socks/session/CSocksClientConnection.h"
#include "socks/session/CSocksSession.h"

namespace {

// What a read that cannot go on reports to the session.
constexpr int READ_FAILED = WSAECONNRESET;

}  // namespace

CEventConnection::CEventConnection(IEventConnectionOwner& owner, IVarnelError& errorSink,
                                   std::unique_ptr<CSocksClientConnection> pRecord)
    : m_Owner(owner),
      m_pSettings(pRecord->m_pSettings),
      m_Settings(*m_pSettings),
      m_ErrorSink(errorSink),
      m_pRecord(std::move(pRecord)),
      m_Client(owner.Port(), *this),
      m_Deadline(m_Settings.NegotiationDeadline()),
      m_DeadlineTimer(owner.Port(), [this] { OnDeadline(); }),
      m_ReadTimer(owner.Port(), [this] { OnReadTimer(); }),
      m_WriteTimer(owner.Port(), [this] { OnWriteTimer(); }),
      m_NextAttemptTimer(owner.Port(), [this] { OnNextAttemptTimer(); }) {}

// A lookup or other work still under way finds nobody to answer.
CEventConnection::~CEventConnection() {
    AbandonLookup();
    AbandonBlockingWork();
}

void CEventConnection::Start() {
    // The listener's accept event selection would otherwise come with the
    // socket on some systems. Ending it leaves the socket non-blocking, as
    // the selected listener's accept made it.
    const SOCKET hSocket = m_pRecord->m_Socket.Detach();
    WSAEventSelect(hSocket, nullptr, 0);
    m_pSession = std::make_unique<CSocksSession>(m_Settings, m_ErrorSink, m_Owner.Logins(),
                                                 m_pRecord->GetAddress(), *this);
    if (m_pRecord->ExpectsProxyHeader()) {
        m_pSession->ExpectProxyHeader();
    }
    m_pSession->Record().SetAcceptedAt(m_pRecord->m_AcceptedAt);
    if (!m_Client.AttachNonBlocking(hSocket)) {
        Finish();
        return;
    }
    m_DeadlineTimer.Start(m_Settings.NegotiationLimit());
    if (m_pSession->Start() != IO_PENDING) {
        Finish();
    }
}

void CEventConnection::Stop() {
    m_bStopping = true;
    switch (m_ePending) {
        case EPending::Relay:
            m_pRelay->Stop();
            return;
        case EPending::Connect:
            EndAttempts();
            Complete(WSAEINTR);
            return;
        case EPending::Resolve:
            AbandonLookup();
            Complete(WSAEINTR);
            return;
        case EPending::Blocking:
            AbandonBlockingWork();
            Complete(WSAEINTR);
            return;
        case EPending::Read:
        case EPending::Send:
            Complete(WSAEINTR);
            return;
        case EPending::Serve:
            if (m_pUdpAssociation != nullptr) {
                m_pUdpAssociation->Stop();
            } else if (m_pBind != nullptr) {
                m_pBind->Stop();
            }
            return;
        case EPending::Nothing:
            return;
    }
}

void CEventConnection::AbandonLookup() {
    m_pLookup.reset();
}

void CEventConnection::AbandonBlockingWork() {
    if (m_pBlockingAnswer != nullptr) {
        m_pBlockingAnswer->m_OnDone = nullptr;
        m_pBlockingAnswer.reset();
    }
}

// The session goes on until its next operation is pending, or to its end.
void CEventConnection::Complete(int nResult) {
    m_ePending = EPending::Nothing;
    if (m_pSession->OnIoComplete(nResult) != IO_PENDING) {
        Finish();
    }
}

void CEventConnection::Finish() {
    if (m_bFinished) {
        return;
    }
    m_bFinished = true;
    // The client's place among its address's is free before it sees the close.
    m_pRecord.reset();
    m_Client.Close();
    m_pOnward.reset();
    m_Owner.OnConnectionEnded(*this);
}

// The port reports a receive only with data or the end, so the first
// message needs nothing of its own.
int CEventConnection::ReadMessage(int nSize, bool /*bFirst*/, const CParse& parse) {
    if (m_bStopping) {
        return READ_FAILED;
    }
    const size_t nTaken = std::min(static_cast<size_t>(nSize), m_Unread.size());
    m_Message.assign(m_Unread.begin(), m_Unread.begin() + static_cast<long>(nTaken));
    m_Unread.erase(m_Unread.begin(), m_Unread.begin() + static_cast<long>(nTaken));
    m_nMessageSize = nSize;
    m_Parse = parse;
    const int nResult = ParseGathered();
    if (nResult == IO_PENDING) {
        ReadMore();
    }
    return nResult;
}

int CEventConnection::ParseGathered() {
    const CParseResult result = m_Parse(m_Message.data(), static_cast<int>(m_Message.size()));
    switch (result.m_State) {
        case CParseResult::COMPLETE:
            m_Unread.insert(m_Unread.begin(), m_Message.begin() + result.m_nConsumed,
                            m_Message.end());
            m_Message.clear();
            return RESULT_OK;
        case CParseResult::MALFORMED:
            return READ_FAILED;
        case CParseResult::NEED_MORE:
            break;
    }
    if (static_cast<int>(m_Message.size()) >= m_nMessageSize || m_Deadline.HasPassed()) {
        return READ_FAILED;
    }
    return IO_PENDING;
}

// The read time-out bounds the silence between two arrivals.
void CEventConnection::ReadMore() {
    m_ePending = EPending::Read;
    m_ReadTimer.Start(m_Settings.m_ReadTimeout);
    m_Client.Receive(m_nMessageSize - static_cast<int>(m_Message.size()));
}

// A read given up (time-out, deadline, stop) leaves its receive pending
// until the connection ends; what it brings is not looked at.
void CEventConnection::OnReceived(CEventSocket& socket, const BYTE* pData, int nLength,
                                  int nError) {
    if (IEventHandler* pService = Service()) {
        pService->OnReceived(socket, pData, nLength, nError);
        return;
    }
    if (m_ePending != EPending::Read) {
        return;
    }
    m_ReadTimer.Cancel();
    if (nError != 0 || nLength == 0) {
        Complete(READ_FAILED);
        return;
    }
    m_Message.insert(m_Message.end(), pData, pData + nLength);
    const int nResult = ParseGathered();
    if (nResult == IO_PENDING) {
        ReadMore();
        return;
    }
    Complete(nResult);
}

void CEventConnection::OnReadTimer() {
    if (m_ePending == EPending::Read) {
        Complete(WSAETIMEDOUT);
    }
}

// A read, a lookup or a connect under way ends with it; a later one fails
// at once.
void CEventConnection::OnDeadline() {
    if (m_ePending == EPending::Read) {
        m_ReadTimer.Cancel();
        Complete(WSAETIMEDOUT);
    } else if (m_ePending == EPending::Resolve) {
        AbandonLookup();
        Complete(WSAETIMEDOUT);
    } else if (m_ePending == EPending::Connect) {
        m_pPlan->DeadlinePassed();
        EndAttempts();
        Complete(m_pPlan->Error());
    }
}

int CEventConnection::SendToClient(const BYTE* pData, int nLength) {
    if (m_bStopping) {
        return WSAECONNRESET;
    }
    m_ePending = EPending::Send;
    m_WriteTimer.Start(m_Settings.m_WriteTimeout);
    m_Client.Send(pData, nLength);
    return IO_PENDING;
}

void CEventConnection::OnSent(CEventSocket& socket, int nError) {
    if (m_pRelay != nullptr) {
        m_pRelay->OnSent(nError);
        return;
    }
    if (IEventHandler* pService = Service()) {
        pService->OnSent(socket, nError);
        return;
    }
    if (m_ePending != EPending::Send) {
        return;  // the write time-out has ended the send already
    }
    m_WriteTimer.Cancel();
    Complete(nError);
}

void CEventConnection::OnWriteTimer() {
    if (m_ePending == EPending::Send) {
        Complete(WSAEWOULDBLOCK);
    }
}

// An address needs no lookup: it is read here. A name the cache holds is
// answered at once; any other goes to the thread's lookups.
int CEventConnection::Resolve(const std::string& sHost, const std::string& sService,
                              CAddressList& destinations) {
    if (m_bStopping) {
        return WSAEINTR;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (destinations.Resolve(sHost.c_str(), sService.c_str(), hints) == 0) {
        return RESULT_OK;
    }
    if (m_Deadline.HasPassed()) {
        return WSAETIMEDOUT;
    }
    int nKept = 0;
    if (m_Owner.Resolver().FindKept(sHost, sService, nKept, destinations)) {
        return nKept;
    }
    // The session's list outlives the lookup.
    m_pLookup = m_Owner.Resolver().Lookup(
        m_pRecord->GetAddressText(), sHost, sService,
        [this, &destinations](int nResult, const CAddressList& addresses) {
            OnResolved(nResult, addresses, destinations);
        });
    m_ePending = EPending::Resolve;
    return IO_PENDING;
}

void CEventConnection::OnResolved(int nResult, const CAddressList& addresses,
                                  CAddressList& destinations) {
    m_pLookup.reset();
    if (nResult == 0) {
        destinations.CopyIf(addresses, [](const addrinfo&) { return true; });
    }
    Complete(nResult);
}

int CEventConnection::RunOnWorker(std::function<void()> work) {
    if (m_bStopping) {
        return WSAEINTR;
    }
    m_pBlockingAnswer = std::make_shared<CBlockingWork::CAnswer>();
    m_pBlockingAnswer->m_OnDone = [this] {
        m_pBlockingAnswer.reset();
        Complete(RESULT_OK);
    };
    auto pWork =
        std::make_unique<CBlockingWork>(m_Owner.Port(), m_pBlockingAnswer, std::move(work));
    if (!m_Owner.PostToWorkers(std::move(pWork))) {
        m_pBlockingAnswer.reset();
        return WSAEINTR;  // the pool has stopped
    }
    m_ePending = EPending::Blocking;
    return IO_PENDING;
}

int CEventConnection::Connect(const CAddressList& destinations, const std::string& sService) {
    if (m_bStopping) {
        return WSAEINTR;
    }
    m_pPlan = std::make_unique<CConnectPlan>(destinations, CConnectPlan::EOrder::Interleaved,
                                             m_Settings.ConnectLimit());
    m_sService = sService;
    if (StartAttempt()) {
        m_ePending = EPending::Connect;
        return IO_PENDING;
    }
    return m_pPlan->Error();
}

// The plan's next address gets a socket of its own, bound as the settings
// say; false once none is left to start.
bool CEventConnection::StartAttempt() {
    for (;;) {
        if (m_Deadline.HasPassed()) {
            m_pPlan->DeadlinePassed();
        }
        const addrinfo* pCandidate = m_pPlan->Next();
        if (pCandidate == nullptr) {
            return false;
        }
        CWSocket socket;
        try {
            socket.SetLocalBindAddress(m_Settings.m_ConnectBindAddress);
            socket.CreateNonBlocking(SOCK_STREAM, 0, pCandidate->ai_family);
            socket.BindLocal(m_sService.c_str());
        } catch (const CWSocketException& e) {
            m_pPlan->Failed(e.m_nErrorCode);
            continue;
        }
        auto pAttempt = std::make_unique<CConnectAttempt>(
            m_Owner.Port(), *this,
            [this](CConnectAttempt& timedOut) { FailAttempt(timedOut, WSAETIMEDOUT); });
        m_bOnwardMade = true;
        if (!pAttempt->Start(socket.Detach(), pCandidate->ai_addr,
                             static_cast<int>(pCandidate->ai_addrlen),
                             m_pPlan->AttemptLimit(m_Deadline.Remaining()))) {
            m_pPlan->Failed(WSAGetLastError());
            continue;
        }
        m_Attempts.push_back(std::move(pAttempt));
        if (m_pPlan->StartsNextEarly() && m_pPlan->HasNext()) {
            m_NextAttemptTimer.Start(CConnectPlan::NEXT_ATTEMPT_DELAY_MS);
        }
        return true;
    }
}

// The first to connect wins; the others are closed.
void CEventConnection::OnConnected(CEventSocket& socket, int nError) {
    const auto found = std::find_if(m_Attempts.begin(), m_Attempts.end(),
                                    [&socket](const auto& p) { return p->Owns(socket); });
    if (found == m_Attempts.end()) {
        return;
    }
    if (nError != 0) {
        FailAttempt(**found, nError);
        return;
    }
    m_RemoteAddress = (*found)->Address();
    m_pOnward = (*found)->TakeSocket();
    EndAttempts();
    Complete(RESULT_OK);
}

// A failed attempt makes way for the next address at once.
void CEventConnection::FailAttempt(CConnectAttempt& attempt, int nError) {
    std::erase_if(m_Attempts, [&attempt](const auto& p) { return p.get() == &attempt; });
    m_pPlan->Failed(nError);
    if (!StartAttempt() && m_Attempts.empty()) {
        EndAttempts();
        Complete(m_pPlan->Error());
    }
}

void CEventConnection::OnNextAttemptTimer() {
    StartAttempt();
}

void CEventConnection::EndAttempts() {
    m_NextAttemptTimer.Cancel();
    m_Attempts.clear();
}

const char* CEventConnection::AdmitClient(const sockaddr* pClientAddress) {
    return m_pRecord->AdmitNamedClient(m_Settings.m_AllowClients, pClientAddress);
}

sockaddr_in6 CEventConnection::BoundAddress() const {
    return m_pOnward != nullptr ? CWSocket::LocalAddressOf(m_pOnward->GetHandle()) : sockaddr_in6{};
}

sockaddr_in6 CEventConnection::RemoteAddress() const {
    return m_pOnward != nullptr ? m_RemoteAddress : sockaddr_in6{};
}

uint16_t CEventConnection::ServedPort() const {
    return m_pRecord->m_nListeningPort;
}

bool CEventConnection::IsLocalAddress(const sockaddr* pAddress, int nLength) const {
    return CWSocket::IsLocalAddress(pAddress, nLength);
}

// The negotiation is over: its deadline no longer counts.
int CEventConnection::Relay() {
    m_DeadlineTimer.Cancel();
    if (m_bStopping || m_pOnward == nullptr) {
        return RESULT_OK;
    }
    m_ePending = EPending::Relay;
    m_pRelay = std::make_unique<CEventRelay>(m_Owner.Port(), m_Client, *m_pOnward, m_Settings,
                                             [this] { OnRelayEnded(); });
    m_pRelay->Start(m_Unread);
    m_Unread.clear();
    return IO_PENDING;
}

void CEventConnection::OnRelayEnded() {
    m_RelayOutcome = m_pRelay->Outcome();
    Complete(RESULT_OK);
}

void CEventConnection::OnForwarded(CEventSocket& socket, EForward eWhat, int nError) {
    if (m_pRelay != nullptr) {
        m_pRelay->OnForwarded(socket, eWhat, nError);
    } else if (IEventHandler* pService = Service()) {
        pService->OnForwarded(socket, eWhat, nError);
    }
}

// The negotiation is over: its deadline no longer counts. The bytes after
// the request are dropped, as every other byte on the connection.
int CEventConnection::ServeUdpAssociate() {
    m_DeadlineTimer.Cancel();
    if (m_bStopping) {
        return RESULT_OK;
    }
    m_Unread.clear();
    m_ePending = EPending::Serve;
    m_pUdpAssociation =
        std::make_unique<CEventUdpAssociation>(m_Owner, m_Client, m_pRecord->GetAddressText(),
                                               *m_pSession, m_Settings, [this] { OnServed(); });
    m_pUdpAssociation->Start();
    return IO_PENDING;
}

int CEventConnection::ServeBind() {
    m_DeadlineTimer.Cancel();
    if (m_bStopping) {
        return RESULT_OK;
    }
    m_ePending = EPending::Serve;
    m_pBind = std::make_unique<CEventBind>(m_Owner, m_Client, m_pRecord->GetAddressText(),
                                           *m_pSession, m_Settings, [this] { OnServed(); });
    m_pBind->Start(std::move(m_Unread));
    m_Unread.clear();
    return IO_PENDING;
}

IEventHandler* CEventConnection::Service() const {
    if (m_pUdpAssociation != nullptr) {
        return m_pUdpAssociation.get();
    }
    return m_pBind.get();
}

// The service has said all it says; the session ends.
void CEventConnection::OnServed() {
    Complete(RESULT_OK);
}

// The client's socket was tied to the port when the connection began.
bool CEventConnection::WatchClient(DWORD& dwError) {
    dwError = 0;
    return true;
}

// As on a worker: a socket was made for the last attempt, connected or
// not, unless the lookup failed or no attempt got that far.
bool CEventConnection::WatchOnward(DWORD& dwError) {
    dwError = 0;
    if (m_bOnwardMade) {
        return true;
    }
    dwError = WSAENOTSOCK;  // there is no socket to watch
    return false;
}
