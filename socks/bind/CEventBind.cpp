#include "socks/bind/CEventBind.h"

#include <utility>

#include "net/event/CEventPort.h"
#include "net/socket/CAddressList.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "socks/bind/BindLines.h"
#include "socks/event/IEventConnectionOwner.h"
#include "socks/session/CSocksSession.h"

namespace {

// As a worker's socket sets it.
void SetNoDelay(SOCKET hSocket, bool bNoDelay) {
    CWSocket socket;
    socket.Attach(hSocket);
    socket.SetNoDelay(bNoDelay);
    socket.Detach();
}

}  // namespace

CEventBind::CEventBind(IEventConnectionOwner& owner, CEventSocket& client, std::string sClient,
                       CSocksSession& session, const CSocksServerSettings& settings,
                       std::function<void()> onEnded)
    : m_Owner(owner),
      m_Client(client),
      m_sClient(std::move(sClient)),
      m_Session(session),
      m_Settings(settings),
      m_OnEnded(std::move(onEnded)),
      m_Filter(settings),
      m_Port(m_Filter),
      m_WaitTimer(owner.Port(), [this] { OnWaitTimer(); }),
      m_WriteTimer(owner.Port(), [this] { OnSent(m_Client, WSAEWOULDBLOCK); }) {}

CEventBind::~CEventBind() = default;

// The resolver would read the peer's name only up to the zero byte. An
// address needs no lookup; a name goes to the thread's lookups.
void CEventBind::Start(std::vector<BYTE> unread) {
    m_Unread = std::move(unread);
    const std::string& sHost = m_Session.RemoteHost();
    if (sHost.find('\0') != std::string::npos) {
        ReportBindZeroByte(m_Session);
        Fail();
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    CAddressList numeric;
    if (numeric.Resolve(sHost.c_str(), nullptr, hints) == 0) {
        OnPeerKnown(numeric);
        return;
    }
    int nKept = 0;
    CAddressList kept;
    if (m_Owner.Resolver().FindKept(sHost, "0", nKept, kept)) {
        OnLookedUp(nKept, kept);
        return;
    }
    m_pLookup = m_Owner.Resolver().Lookup(
        m_sClient, sHost, "0",
        [this](int nResult, const CAddressList& addresses) { OnLookedUp(nResult, addresses); });
}

void CEventBind::OnLookedUp(int nResult, const CAddressList& addresses) {
    m_pLookup.reset();
    if (nResult != 0) {
        FailOpen(nResult);
    } else {
        OnPeerKnown(addresses);
    }
}

void CEventBind::OnPeerKnown(const CAddressList& resolved) {
    m_Port.ExpectPeer(resolved);
    if (!m_Port.IsPeerAllowed()) {
        ReportBindRefusal(m_Session);
        SendReply(m_Session.BuildRefusal(), EStep::LastReply);
        return;
    }
    try {
        Open();
    } catch (const CWSocketException& e) {
        FailOpen(e.m_nErrorCode);
    }
}

void CEventBind::Open() {
    m_Port.Open(m_Client.GetHandle(), m_Settings.m_ConnectBindAddress, !m_Session.IsSocks5());
    m_pListener = std::make_unique<CEventSocket>(m_Owner.Port(), *this);
    if (!m_pListener->Attach(m_Port.Listener().Detach())) {
        ThrowSocketError(0);
    }
    ReportBindLine(m_Session, "Listening", m_Port.ListeningAddress());
    SendReply(m_Session.BuildGrant(m_Port.ListeningAddress()), EStep::FirstReply);
}

void CEventBind::FailOpen(int nError) {
    ReportBindOpenFailure(m_Session, nError);
    Fail();
}

void CEventBind::Fail() {
    m_WaitTimer.Cancel();
    if (m_pListener != nullptr) {
        m_pListener->Close();
    }
    SendReply(m_Session.BuildFailure(), EStep::LastReply);
}

void CEventBind::SendReply(int nLength, EStep eStep) {
    m_eStep = eStep;
    m_bReplying = true;
    m_WriteTimer.Start(m_Settings.m_WriteTimeout);
    m_Client.Send(m_Session.ReplyBytes(), nLength);
}

// A reply that failed ends the BIND, after its line. A stop that came while
// a reply went out is taken up once it is out.
void CEventBind::OnSent(CEventSocket& socket, int nError) {
    if (m_pRelay != nullptr) {
        m_pRelay->OnSent(nError);
        return;
    }
    if (&socket != &m_Client || !m_bReplying) {
        return;  // the write time-out has ended the reply already
    }
    m_bReplying = false;
    m_WriteTimer.Cancel();
    if (nError != 0) {
        m_Session.ReportReplyFailure(nError);
        End();
        return;
    }
    switch (m_eStep) {
        case EStep::FirstReply:
            if (m_bStopping) {
                Fail();
            } else {
                Wait();
            }
            break;
        case EStep::SecondReply:
            SetNoDelay(m_Client.GetHandle(), false);
            m_bSecondReplySent = true;
            StartRelayOnceReady();
            break;
        default:
            End();
            break;
    }
}

void CEventBind::Wait() {
    m_eStep = EStep::Waiting;
    m_pListener->Accept();
    WatchClient();
    m_WaitTimer.Start(m_Settings.ConnectLimit());
}

// The client's close ends the wait; what it sends meanwhile is kept for the
// peer, up to CLIENT_BYTES_KEPT.
void CEventBind::WatchClient() {
    const int nRoom = CLIENT_BYTES_KEPT - static_cast<int>(m_Unread.size());
    if (nRoom > 0) {
        m_bWatchingClient = true;
        m_Client.Receive(nRoom);
    }
}

// After the peer was taken, the pending receive ends (cancelled, or with
// what came first); an end or a failure is then the relay's to see again.
void CEventBind::OnReceived(CEventSocket&, const BYTE* pData, int nLength, int nError) {
    m_bWatchingClient = false;
    if (nError == 0 && nLength > 0) {
        m_Unread.insert(m_Unread.end(), pData, pData + nLength);
    }
    if (m_eStep == EStep::Waiting) {
        if (nError != 0 || nLength == 0) {
            Fail();
        } else {
            WatchClient();
        }
    } else if (m_eStep == EStep::SecondReply) {
        StartRelayOnceReady();
    }
}

void CEventBind::OnConnected(CEventSocket&, int) {}

void CEventBind::OnForwarded(CEventSocket& socket, EForward eWhat, int nError) {
    if (m_pRelay != nullptr) {
        m_pRelay->OnForwarded(socket, eWhat, nError);
    }
}

// The port is not looked at: a server calls back from a port of its own.
void CEventBind::OnAccepted(CEventSocket&, SOCKET hAccepted, const sockaddr* pFrom, int nFromLength,
                            int nError) {
    if (m_eStep != EStep::Waiting) {
        if (hAccepted != INVALID_SOCKET) {
            closesocket(hAccepted);
        }
        return;
    }
    if (nError != 0) {
        Fail();
        return;
    }
    const sockaddr_in6 address = CWSocket::CopyOf(pFrom, nFromLength);
    if (!m_Port.IsExpected(address)) {
        closesocket(hAccepted);
        ReportBindLine(m_Session, "Turning away", address);
        m_pListener->Accept();
        return;
    }
    TakePeer(hAccepted, address);
}

// The client sends nothing between the two replies, so it acknowledges the
// first only when its delayed acknowledgement fires (some 40 ms); with
// Nagle's algorithm on, the second would wait for that. Off for this one
// send only, as on a worker.
void CEventBind::TakePeer(SOCKET hAccepted, const sockaddr_in6& address) {
    m_WaitTimer.Cancel();
    m_pListener->Close();
    ReportBindLine(m_Session, "Taking", address);
    SetBindPeer(m_Session, address);
    m_pPeer = std::make_unique<CEventSocket>(m_Owner.Port(), *this);
    if (!m_pPeer->Attach(hAccepted)) {
        ReportBindWatchFailure(m_Session, static_cast<unsigned>(WSAGetLastError()));
        m_pPeer.reset();
        Fail();
        return;
    }
    if (m_bWatchingClient) {
        m_Client.CancelReceive();
    }
    SetNoDelay(m_Client.GetHandle(), true);
    SendReply(m_Session.BuildGrant(address), EStep::SecondReply);
}

// Once the second reply is out and no receive from the client is pending.
void CEventBind::StartRelayOnceReady() {
    if (!m_bSecondReplySent || m_bWatchingClient || m_pRelay != nullptr) {
        return;
    }
    m_eStep = EStep::Relaying;
    m_Session.ReportRelayBegin();
    m_pRelay =
        std::make_unique<CEventRelay>(m_Owner.Port(), m_Client, *m_pPeer, m_Settings, [this] {
            m_RelayOutcome = m_pRelay->Outcome();
            m_Session.ReportRelayEnd();
            End();
        });
    m_pRelay->Start(m_Unread);
    m_Unread.clear();
    if (m_bStopping) {
        m_pRelay->Stop();
    }
}

void CEventBind::OnWaitTimer() {
    if (m_eStep == EStep::Waiting) {
        ReportBindTimeout(m_Session);
        Fail();
    }
}

// A wait, or a lookup before it, ends with REP 1 or CD 91; a reply under way
// goes out first.
void CEventBind::Stop() {
    m_bStopping = true;
    switch (m_eStep) {
        case EStep::Opening:
            if (m_pLookup != nullptr) {
                m_pLookup.reset();
                Fail();
            }
            break;
        case EStep::Waiting:
            Fail();
            break;
        case EStep::Relaying:
            m_pRelay->Stop();
            break;
        case EStep::FirstReply:
        case EStep::SecondReply:
        case EStep::LastReply:
        case EStep::Ended:
            break;
    }
}

void CEventBind::End() {
    if (m_eStep == EStep::Ended) {
        return;
    }
    m_eStep = EStep::Ended;
    m_WaitTimer.Cancel();
    m_WriteTimer.Cancel();
    if (m_pListener != nullptr) {
        m_pListener->Close();
    }
    if (m_pPeer != nullptr) {
        m_pPeer->Close();
    }
    m_OnEnded();
}
