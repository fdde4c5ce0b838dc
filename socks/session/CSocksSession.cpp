/*
 * Serves one SOCKS client, from its first message to the end of its relay, as a state machine.
 * Start and OnIoComplete run DoLoop; each state sets the next one and returns a result that the
 * next one receives. An operation of the ISessionIo that stays pending leaves the loop, and its
 * result comes back through OnIoComplete. The path leads from an optional PROXY header through
 * greeting, login and request to lookup, connect, reply and relay, while BIND and UDP associate
 * are handed to the ISessionIo whole. Replies are built in the one buffer m_Reply, so each must be
 * sent before the next is built.
 */
#include "socks/session/CSocksSession.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "net/io/FormatText.h"
#include "socks/IVarnelError.h"
#include "socks/login/CLoginFailures.h"
#include "socks/login/CLoginGuard.h"
#include "socks/protocol/CProxyHeaderParser.h"
#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/CSocksReplyWriter.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/rules/CClientAdmission.h"
#include "socks/rules/CDestinationFilter.h"

namespace {

constexpr int OK = ISessionIo::RESULT_OK;

// No address: a failure reply names none.
constexpr sockaddr_in6 NOT_BOUND{};

}  // namespace

CSocksSession::CSocksSession(const CSocksServerSettings& settings, IVarnelError& errorSink,
                             CLoginGuard& logins, const sockaddr* pClientAddress, ISessionIo& io)
    : m_pSettings(&settings),
      m_pErrorSink(&errorSink),
      m_pLogins(&logins),
      m_pIo(&io),
      m_Record(errorSink, settings.m_TrafficLog) {
    // Called in the body, once m_Record exists, because it names the client there too.
    SetClientAddress(pClientAddress);
}

CSocksSession::~CSocksSession() = default;

// Runs again when a PROXY header names another client, so the address, its text and the record
// change together.
void CSocksSession::SetClientAddress(const sockaddr* pAddress) {
    // Only as many bytes as the family's own structure has are read, so an IPv4 address may come
    // in a plain sockaddr_in; the rest of m_ClientAddress stays zero.
    const size_t nLength =
        pAddress->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    m_ClientAddress = sockaddr_in6{};
    std::memcpy(&m_ClientAddress, pAddress, nLength);
    m_sClientAddress = ::ClientAddressText(ClientAddress());
    m_Record.SetClient(ClientAddress());
}

const sockaddr* CSocksSession::ClientAddress() const {
    return reinterpret_cast<const sockaddr*>(&m_ClientAddress);
}

uint16_t CSocksSession::ClientPort() const {
    return PortOf(ClientAddress());
}

// The relay's begin and end lines read the destination from these two fields, as does
// RemoteEndpoint when it has no peer address.
void CSocksSession::SetRemoteDestination(const std::string& sHost, uint16_t nPort) {
    m_sRemoteHost = sHost;
    m_nRemotePort = nPort;
}

// Runs up to the first operation that stays pending; when none does, the whole session has been
// served by the time this returns.
int CSocksSession::Start() {
    m_eNextState = STATE_BEGIN;
    return DoLoop(OK);
}

// Takes the result of the operation that returned IO_PENDING. m_eNextState already names the state
// that handles it, so this is to be called once for each such operation.
int CSocksSession::OnIoComplete(int nResult) {
    return DoLoop(nResult);
}

int CSocksSession::DoLoop(int nResult) {
    int nResultNow = nResult;
    do {
        const EState eState = m_eNextState;
        // Cleared before the state runs: one that set no successor would lead to STATE_NONE, which
        // finishes the session, instead of running again without end.
        m_eNextState = STATE_NONE;
        // The result of one state is the input of the next, so an operation that completes at once
        // reaches its COMPLETE state just as one that was pending does.
        nResultNow = DoState(eState, nResultNow);
    } while (nResultNow != ISessionIo::IO_PENDING && m_eNextState != STATE_DONE);
    // Failures are not passed to the caller; the states that received them have dealt with them
    // already.
    return nResultNow == ISessionIo::IO_PENDING ? ISessionIo::IO_PENDING : OK;
}

int CSocksSession::DoState(EState eState, int nResult) {
    switch (eState) {
        case STATE_BEGIN:
            return DoBegin();
        case STATE_WATCH_CLIENT:
            return DoWatchClient();
        case STATE_READ_PROXY_HEADER:
            return DoReadProxyHeader();
        case STATE_READ_PROXY_HEADER_COMPLETE:
            return DoReadProxyHeaderComplete(nResult);
        case STATE_ADMIT_CLIENT:
            return DoAdmitClient();
        case STATE_READ_FIRST_MESSAGE:
            return DoReadFirstMessage();
        case STATE_READ_FIRST_MESSAGE_COMPLETE:
            return DoReadFirstMessageComplete(nResult);
        case STATE_CHECK_SOCKS4:
            return DoCheckSocks4();
        case STATE_READ_SOCKS4A_NAME:
            return DoReadSocks4aName();
        case STATE_READ_SOCKS4A_NAME_COMPLETE:
            return DoReadSocks4aNameComplete(nResult);
        case STATE_SEND_METHOD:
            return DoSendMethod();
        case STATE_SEND_METHOD_COMPLETE:
            return DoSendMethodComplete(nResult);
        case STATE_READ_LOGIN:
            return DoReadLogin();
        case STATE_READ_LOGIN_COMPLETE:
            return DoReadLoginComplete(nResult);
        case STATE_CHECK_LOGIN:
            return DoCheckLogin();
        case STATE_CHECK_LOGIN_COMPLETE:
            return DoCheckLoginComplete(nResult);
        case STATE_SEND_LOGIN_REPLY:
            return DoSendLoginReply();
        case STATE_SEND_LOGIN_REPLY_COMPLETE:
            return DoSendLoginReplyComplete(nResult);
        case STATE_READ_REQUEST:
            return DoReadRequest();
        case STATE_READ_REQUEST_COMPLETE:
            return DoReadRequestComplete(nResult);
        case STATE_ROUTE_REQUEST:
            return DoRouteRequest();
        case STATE_SERVE_UDP_ASSOCIATE:
            return DoServeUdpAssociate();
        case STATE_SERVE_BIND:
            return DoServeBind();
        case STATE_RESOLVE:
            return DoResolve();
        case STATE_RESOLVE_COMPLETE:
            return DoResolveComplete(nResult);
        case STATE_CONNECT:
            return DoConnect();
        case STATE_CONNECT_COMPLETE:
            return DoConnectComplete(nResult);
        case STATE_WATCH_ONWARD:
            return DoWatchOnward();
        case STATE_BUILD_CONNECT_REPLY:
            return DoBuildConnectReply();
        case STATE_SEND_REPLY:
            return DoSendReply();
        case STATE_SEND_REPLY_COMPLETE:
            return DoSendReplyComplete(nResult);
        case STATE_RELAY:
            return DoRelay();
        case STATE_RELAY_COMPLETE:
            return DoRelayComplete();
        // A BIND or UDP associate has been served whole by the ISessionIo, so its result is not
        // looked at and the session just ends.
        case STATE_SERVE_COMPLETE:
        case STATE_NONE:
        case STATE_DONE:
            break;
    }
    return Finish();
}

// STATE_DONE is what stops DoLoop, so a state that returns Finish() must not set another state
// afterwards.
int CSocksSession::Finish() {
    m_eNextState = STATE_DONE;
    return OK;
}

// Behind a balancer the line waits for the header that names the client.
int CSocksSession::DoBegin() {
    if (!m_bProxyHeader) {
        ReportAccepting();
    }
    m_eNextState = STATE_WATCH_CLIENT;
    return OK;
}

void CSocksSession::ReportAccepting() {
    Report("Accepting client connection from %s", m_sClientAddress.c_str());
}

int CSocksSession::DoWatchClient() {
    DWORD dwError = 0;
    if (!m_pIo->WatchClient(dwError)) {
        Report(
            "CSocksClient::SetupInboundDetails, Failed in call to WSAEventSelect on the lan "
            "socket, error:%u, client:%s",
            static_cast<unsigned>(dwError), m_sClientAddress.c_str());
        return Finish();
    }
    // A PROXY header comes ahead of the first SOCKS byte, so it has to be taken off the stream
    // before the greeting is parsed.
    m_eNextState = m_bProxyHeader ? STATE_READ_PROXY_HEADER : STATE_READ_FIRST_MESSAGE;
    return OK;
}

int CSocksSession::DoReadProxyHeader() {
    // The parser is kept in a member so that it outlives this call when the read stays pending. It
    // captures this and leaves what it parsed in a member, as the parsers of the other reads do.
    m_Parse = [this](const BYTE* p, int nCount) {
        return CProxyHeaderParser::Parse(m_ProxyHeader, p, nCount);
    };
    m_eNextState = STATE_READ_PROXY_HEADER_COMPLETE;
    return m_pIo->ReadMessage(PROXY_HEADER_BUFFER, true, m_Parse);
}

// A header without a client's address (LOCAL, UNKNOWN) leaves the balancer's.
int CSocksSession::DoReadProxyHeaderComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::SetupInboundDetails, Dropping client connection as it did not begin "
            "with a valid PROXY protocol header, client:%s",
            m_sClientAddress.c_str());
        return Finish();
    }
    if (m_ProxyHeader.m_bHasSource) {
        // From here on the lines and the record name this client, and the login guard counts
        // failures against its address instead of the balancer's.
        SetClientAddress(reinterpret_cast<const sockaddr*>(&m_ProxyHeader.m_Source));
    }
    m_eNextState = STATE_ADMIT_CLIENT;
    return OK;
}

// The listener's checks, on the client the header named; a refused one is
// closed without a byte, as the listener closes it.
int CSocksSession::DoAdmitClient() {
    if (const char* pszReason = m_pIo->AdmitClient(ClientAddress())) {
        // The finished line goes in as an argument of "%s", so a percent sign in it would not be
        // read as a format.
        Report("%s", CClientAdmission::RefusalLine(m_sClientAddress, pszReason).c_str());
        // RefusalOf compares pointers, so it has to get the one AdmitClient returned and not a
        // copy of the text.
        m_Record.Refused(CClientAdmission::RefusalOf(pszReason));
        return Finish();
    }
    ReportAccepting();
    m_eNextState = STATE_READ_FIRST_MESSAGE;
    return OK;
}

int CSocksSession::DoReadFirstMessage() {
    m_Parse = [this](const BYTE* p, int nCount) {
        // One parser takes the first message of either version; m_bSocks5 then tells which of the
        // fields of m_ConnectionRequest count.
        return CSocksMessageParser::ParseConnectionRequest(m_ConnectionRequest, p, nCount);
    };
    m_eNextState = STATE_READ_FIRST_MESSAGE_COMPLETE;
    return m_pIo->ReadMessage(CONNECTION_REQUEST_BUFFER, true, m_Parse);
}

int CSocksSession::DoReadFirstMessageComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::SetupInboundDetails, Failed to read connection request from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return Finish();
    }
    // A SOCKS 4 message already holds the command and the address, so it goes straight to its
    // checks. A SOCKS 5 one only offers login methods; its request is read later.
    if (!m_ConnectionRequest.m_bSocks5) {
        m_eNextState = STATE_CHECK_SOCKS4;
        return OK;
    }
    if (!m_pSettings->m_Socks5) {
        Report(
            "CSocksClient::DoSocks5Negotiation, Dropping client connection as we are not "
            "configured to support Socks 5 protocol, client:%s",
            m_sClientAddress.c_str());
        m_Record.Refused(CMetrics::ERefusal::VersionNotServed);
        return Finish();
    }
    // Preset for the case that no offered method is allowed: ChooseMethod then leaves the value
    // alone, and the client is still sent this code before the session ends.
    m_nMethod = METHOD_NONE_ACCEPTABLE;
    m_bMethodChosen = ChooseMethod(m_nMethod);
    m_eNextState = STATE_SEND_METHOD;
    return OK;
}

// Reports, and answers when the protocol allows, a request not served;
// reads a SOCKS 4a host name.
int CSocksSession::DoCheckSocks4() {
    // With the version switched off the client is dropped without a reply, unlike in the two
    // refusals below.
    if (!m_pSettings->m_Socks4) {
        Report(
            "CSocksClient::HandleClient, Dropping client connection as we are not configured to "
            "support Socks 4 protocol, client:%s",
            m_sClientAddress.c_str());
        m_Record.Refused(CMetrics::ERefusal::VersionNotServed);
        return Finish();
    }
    // Serving the request here would let a client get round the login that SOCKS 5 demands just by
    // speaking the older version.
    if (!m_pSettings->m_AnonymousAuthentication) {
        Report(
            "CSocksClient::HandleClient, Dropping client connection as Socks 4 offers no "
            "authentication and anonymous authentication is not enabled, client:%s",
            m_sClientAddress.c_str());
        m_Record.Refused(CMetrics::ERefusal::LoginRequired);
        BuildSocks4Reply(false);
        return Reply(STATE_DONE);
    }
    // Granting a command not served would claim what was not done.
    const BYTE nCommand = m_ConnectionRequest.m_Socks4Command;
    // CONNECT needs no setting, BIND needs m_Bind, and every other command gets a refusal as its
    // reply.
    if (nCommand != SOCKS4_COMMAND_CONNECT &&
        !(nCommand == SOCKS4_COMMAND_BIND && m_pSettings->m_Bind)) {
        Report("CSocksClient::HandleClient, Socks 4 command %d is not supported, client:%s",
               nCommand, m_sClientAddress.c_str());
        m_Record.Refused(CMetrics::ERefusal::UnsupportedCommand);
        BuildSocks4Reply(false);
        return Reply(STATE_DONE);
    }
    // By the SOCKS 4a convention an address whose first three bytes are zero and whose last is not
    // announces a host name after the request. With m_Socks4a off, no name is read and the address
    // itself is the destination.
    const bool bSocks4a =
        m_pSettings->m_Socks4a && CSocksMessageParser::IsSocks4aAddress(m_ConnectionRequest);
    m_eNextState = bSocks4a ? STATE_READ_SOCKS4A_NAME : STATE_ROUTE_REQUEST;
    return OK;
}

int CSocksSession::DoReadSocks4aName() {
    m_Parse = [this](const BYTE* p, int nCount) {
        // The name goes into the same m_ConnectionRequest as the rest of the request, where
        // BuildRemoteDestination picks it up.
        return CSocksMessageParser::ParseSocks4aHostName(m_ConnectionRequest, p, nCount);
    };
    m_eNextState = STATE_READ_SOCKS4A_NAME_COMPLETE;
    return m_pIo->ReadMessage(SOCKS4A_HOST_NAME_BUFFER, false, m_Parse);
}

int CSocksSession::DoReadSocks4aNameComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::HandleClient, Failed to read the Socks 4a host name from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return Finish();
    }
    m_eNextState = STATE_ROUTE_REQUEST;
    return OK;
}

int CSocksSession::DoSendMethod() {
    m_Reply[0] = SOCKS5_VERSION;
    m_Reply[1] = m_nMethod;
    m_eNextState = STATE_SEND_METHOD_COMPLETE;
    return m_pIo->SendToClient(m_Reply, METHOD_SELECTION_REPLY_LENGTH);
}

int CSocksSession::DoSendMethodComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::DoSocks5Negotiation, Failed to send Socks 5 selection method packet, "
            "error:%d, client:%s",
            nResult, m_sClientAddress.c_str());
        return Finish();
    }
    // Looked at only after the send, so that the client has been told that none of its methods
    // will do before the connection ends.
    if (!m_bMethodChosen) {
        Report(
            "CSocksClient::DoSocks5Negotiation, client did not provide any acceptable "
            "authentication methods, client:%s",
            m_sClientAddress.c_str());
        m_Record.Refused(CMetrics::ERefusal::NoAcceptableMethod);
        return Finish();
    }
    // ChooseMethod picks one of two methods, so anything but username and password here means no
    // authentication, and the request comes next.
    m_eNextState = m_nMethod == METHOD_USERNAME_PASSWORD ? STATE_READ_LOGIN : STATE_READ_REQUEST;
    return OK;
}

int CSocksSession::DoReadLogin() {
    m_Parse = [this](const BYTE* p, int nCount) {
        return CSocksMessageParser::ParseUserAuthentication(m_Credentials, p, nCount);
    };
    m_eNextState = STATE_READ_LOGIN_COMPLETE;
    return m_pIo->ReadMessage(USER_AUTHENTICATION_BUFFER, false, m_Parse);
}

int CSocksSession::DoReadLoginComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::DoUserNameAuthentication, Failed to read user authentication details "
            "request from client, client:%s",
            m_sClientAddress.c_str());
        return Finish();
    }
    m_eNextState = STATE_CHECK_LOGIN;
    return OK;
}

// A login decided without a password hash is answered at once, a locked-out
// one without being counted.
int CSocksSession::DoCheckLogin() {
    // Refused until proven otherwise: only the verdict Allowed or a password found right sets this
    // to true.
    m_bLoginAllowed = false;
    // Left empty for a login that needs no hash, which DoCheckLoginComplete reads as a refusal.
    m_pVerified.reset();
    switch (m_pLogins->Screen(*m_pSettings, ClientAddress(), m_Credentials, GetTickCount64())) {
        case CLoginGuard::EVerdict::Allowed:
            m_bLoginAllowed = true;
            m_eNextState = STATE_SEND_LOGIN_REPLY;
            return OK;
        case CLoginGuard::EVerdict::LockedOut:
            m_eNextState = STATE_SEND_LOGIN_REPLY;
            return OK;
        case CLoginGuard::EVerdict::Denied:
            // Takes the path of a finished hash with m_pVerified empty, so that this failure is
            // counted too. The OK returned here becomes that state's nResult.
            m_eNextState = STATE_CHECK_LOGIN_COMPLETE;
            return OK;
        case CLoginGuard::EVerdict::Verify:
            break;
    }
    return VerifyLogin();
}

// The work holds copies and shares its answer: an event thread's session
// may end while a worker computes the hash.
int CSocksSession::VerifyLogin() {
    // Shared by the session and the work: the session reads it once the work is done, and the work
    // can still write to it when the session has gone.
    auto pVerified = std::make_shared<bool>(false);
    m_pVerified = pVerified;
    m_eNextState = STATE_CHECK_LOGIN_COMPLETE;
    // The capture list must stay without this. The guard is captured as a pointer, so it has to
    // outlive the work.
    return m_pIo->RunOnWorker([pLogins = m_pLogins, pUsers = m_pSettings->m_pUsers,
                               credentials = m_Credentials,
                               pVerified] { *pVerified = pLogins->Verify(*pUsers, credentials); });
}

// A stop while the hash was computed ends the session without a reply.
int CSocksSession::DoCheckLoginComplete(int nResult) {
    if (nResult != OK) {
        return Finish();
    }
    // A null pointer means that no hash was computed because the login was denied outright.
    m_bLoginAllowed = m_pVerified != nullptr && *m_pVerified;
    m_pVerified.reset();
    // The order matters: Fail is reached only for a refused login, so a good one is not counted as
    // a failure. When it answers true, the lock-out is reported.
    if (!m_bLoginAllowed && m_pLogins->Fail(ClientAddress(), GetTickCount64())) {
        Report("Refusing logins from %s for %u s after %u failures", m_sClientAddress.c_str(),
               static_cast<unsigned>(CLoginFailures::LOCK_MS / 1000),
               static_cast<unsigned>(CLoginFailures::MAX_FAILURES));
    }
    m_eNextState = STATE_SEND_LOGIN_REPLY;
    return OK;
}

int CSocksSession::DoSendLoginReply() {
    // The login exchange has a version number of its own, separate from SOCKS5_VERSION.
    m_Reply[0] = USER_AUTHENTICATION_VERSION;
    m_Reply[1] = m_bLoginAllowed ? USER_AUTHENTICATION_SUCCESS : USER_AUTHENTICATION_FAILURE;
    m_eNextState = STATE_SEND_LOGIN_REPLY_COMPLETE;
    return m_pIo->SendToClient(m_Reply, USER_AUTHENTICATION_REPLY_LENGTH);
}

int CSocksSession::DoSendLoginReplyComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::DoUserNameAuthentication, Failed to send Socks5 user authentication "
            "packet, error:%d, client:%s",
            nResult, m_sClientAddress.c_str());
        return Finish();
    }
    // The reply with the failure has gone out by now. The session ends here, so another try needs
    // a new connection.
    if (!m_bLoginAllowed) {
        // The user name is whatever bytes the client sent; PrintableText keeps a line break in it
        // from starting a line of its own in the log.
        Report(
            "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication from "
            ", User:%s, client:%s",
            PrintableText(m_Credentials.m_sUsername).c_str(), m_sClientAddress.c_str());
        m_Record.SetUser(m_Credentials.m_sUsername);
        m_Record.Refused(CMetrics::ERefusal::LoginFailed);
        return Finish();
    }
    m_Record.SetUser(m_Credentials.m_sUsername);
    m_eNextState = STATE_READ_REQUEST;
    return OK;
}

int CSocksSession::DoReadRequest() {
    m_Parse = [this](const BYTE* p, int nCount) {
        return CSocksMessageParser::ParseRequestDetails(m_RequestDetails, p, nCount);
    };
    m_eNextState = STATE_READ_REQUEST_COMPLETE;
    return m_pIo->ReadMessage(REQUEST_DETAILS_BUFFER, false, m_Parse);
}

int CSocksSession::DoReadRequestComplete(int nResult) {
    if (nResult != OK) {
        Report(
            "CSocksClient::DoSocks5Negotiation, Failed to read request details from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return Finish();
    }
    // BIND and UDP associate count only while their setting is on; switched off, they break out to
    // the same reply as an unknown command.
    switch (m_RequestDetails.m_Command) {
        case COMMAND_CONNECT:
            m_eNextState = STATE_ROUTE_REQUEST;
            return OK;
        case COMMAND_BIND:
            if (m_pSettings->m_Bind) {
                m_eNextState = STATE_ROUTE_REQUEST;
                return OK;
            }
            break;
        case COMMAND_UDP_ASSOCIATE:
            if (m_pSettings->m_UdpAssociate) {
                m_eNextState = STATE_SERVE_UDP_ASSOCIATE;
                return OK;
            }
            break;
        default:
            break;
    }
    Report(
        "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
        "type), client:%s",
        m_sClientAddress.c_str());
    m_Record.Refused(CMetrics::ERefusal::UnsupportedCommand);
    BuildSocks5Reply(REPLY_COMMAND_NOT_SUPPORTED, NOT_BOUND);
    return Reply(STATE_DONE);
}

int CSocksSession::DoRouteRequest() {
    // The paths of both versions meet here. It has to come first, since the record and the later
    // states read the destination from m_sRemoteHost and m_nRemotePort, whatever the version.
    BuildRemoteDestination();
    m_Record.SetCommand(IsBindRequest() ? CMetrics::ERelayKind::Bind
                                        : CMetrics::ERelayKind::Connect);
    m_Record.SetHost(m_sRemoteHost, m_nRemotePort);
    // The lookup and connect states are for CONNECT alone.
    m_eNextState = IsBindRequest() ? STATE_SERVE_BIND : STATE_RESOLVE;
    return OK;
}

int CSocksSession::DoServeUdpAssociate() {
    // The address the client says it sends from.
    BuildRemoteDestination();
    m_Record.SetCommand(CMetrics::ERelayKind::Udp);
    m_Record.SetHost(m_sRemoteHost, m_nRemotePort);
    m_eNextState = STATE_SERVE_COMPLETE;
    return m_pIo->ServeUdpAssociate();
}

int CSocksSession::DoServeBind() {
    m_eNextState = STATE_SERVE_COMPLETE;
    return m_pIo->ServeBind();
}

int CSocksSession::DoResolve() {
    // The resolver would read the name only up to the zero byte, so that what
    // is checked and connected to would not be what the line shows.
    if (m_sRemoteHost.find('\0') != std::string::npos) {
        // Goes straight to the reply, where this code falls under the default of FailureReplyCode
        // and a SOCKS 5 client reads "host unreachable".
        return RefuseDestination("a host name with a zero byte",
                                 CMetrics::ERefusal::InvalidHostName, WSAHOST_NOT_FOUND);
    }
    // The port is handed on as decimal text, so 443 becomes "443".
    m_sService = FormatText("%u", static_cast<unsigned>(m_nRemotePort));
    m_eNextState = STATE_RESOLVE_COMPLETE;
    // Counted before the call, which may already complete the lookup. DoResolveComplete tests the
    // same condition, so an address literal counts neither as started nor as ended.
    if (IsNamedDestination()) {
        ProcessMetrics().LookupStarted();
    }
    // Address literals take this way too, so that the rules and the connect work on one kind of
    // list.
    return m_pIo->Resolve(m_sRemoteHost, m_sService, m_Resolved);
}

// Resolved once: the addresses checked are the addresses connected to. A
// failed lookup leaves no onward socket to watch.
int CSocksSession::DoResolveComplete(int nResult) {
    if (IsNamedDestination()) {
        ProcessMetrics().LookupEnded(nResult != OK);
    }
    if (nResult != OK) {
        m_eNextState = STATE_CONNECT_COMPLETE;
        // Handing the error to the state after a connect lets DoConnectComplete store and report
        // it just as it does for a failed connect.
        return nResult;
    }
    // Addresses the rules refuse drop out and the others go on: of three resolved addresses with
    // one denied, two remain to be tried. Only an empty rest refuses the request.
    CDestinationFilter(*m_pSettings).Choose(m_Resolved, m_Destinations);
    if (m_Destinations.GetFirst() == nullptr) {
        // WSAEACCES is the code that FailureReplyCode turns into "not allowed" for a SOCKS 5
        // client.
        return RefuseDestination("a connection not allowed by the destination rules",
                                 CMetrics::ERefusal::DestinationNotAllowed, WSAEACCES);
    }
    // One address of the server among those left refuses the whole request, even if others would
    // do, since the connect is given the list as a whole.
    if (IsServerItself()) {
        return RefuseDestination("a connection to the server itself",
                                 CMetrics::ERefusal::ServerItself, WSAEACCES);
    }
    m_eNextState = STATE_CONNECT;
    return OK;
}

int CSocksSession::DoConnect() {
    m_eNextState = STATE_CONNECT_COMPLETE;
    // This has to be m_Destinations: m_Resolved still holds the addresses that the rules refused.
    return m_pIo->Connect(m_Destinations, m_sService);
}

int CSocksSession::DoConnectComplete(int nResult) {
    if (nResult != OK) {
        // Kept for the reply, which tells a SOCKS 5 client why. The session goes on to that reply
        // instead of ending here.
        m_nConnectError = nResult;
        Report(
            "CSocksClient::SetupOutboundDetails, Failed to connect to destination, client:%s, "
            "remote host:%s:%d",
            m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
    }
    m_eNextState = STATE_WATCH_ONWARD;
    return OK;
}

int CSocksSession::DoWatchOnward() {
    DWORD dwError = 0;
    if (!m_pIo->WatchOnward(dwError)) {
        Report(
            "CSocksClient::SetupOutboundDetails, Failed in call to WSAEventSelect on the internet "
            "socket, error:%u, client:%s",
            static_cast<unsigned>(dwError), m_sClientAddress.c_str());
        m_bWatchFailed = true;
    }
    // This state is reached after a failed lookup or connect as well, so a watch that worked is
    // not enough: the stored error must be zero too.
    m_bConnected = !m_bWatchFailed && m_nConnectError == 0;
    m_eNextState = STATE_BUILD_CONNECT_REPLY;
    return OK;
}

int CSocksSession::DoBuildConnectReply() {
    if (!m_bConnected && m_nConnectError == WSAEINTR) {
        return Finish();  // a stop abandoned the connect: no reply, as after any other stop
    }
    // A SOCKS 5 or SOCKS 4a grant names the address the onward socket is bound to; a plain SOCKS 4
    // grant and every failure are written with NOT_BOUND.
    if (IsSocks5()) {
        if (m_bConnected) {
            BuildSocks5Reply(REPLY_SUCCEEDED, m_pIo->BoundAddress());
        } else {
            BuildSocks5Reply(FailureReplyCode(m_bWatchFailed, m_nConnectError), NOT_BOUND);
        }
    } else if (m_bConnected && m_ConnectionRequest.m_bSocks4a) {
        BuildGrant(m_pIo->BoundAddress());
    } else {
        BuildSocks4Reply(m_bConnected);
    }
    // A refused client still gets its reply, and the session ends after it.
    return Reply(m_bConnected ? STATE_RELAY : STATE_DONE);
}

// Schedules the reply that a Build method has put into m_Reply. Nothing is sent until the loop
// reaches STATE_SEND_REPLY, and eNext waits in m_eAfterReply until the send has succeeded.
int CSocksSession::Reply(EState eNext) {
    m_eAfterReply = eNext;
    m_eNextState = STATE_SEND_REPLY;
    return OK;
}

int CSocksSession::DoSendReply() {
    m_eNextState = STATE_SEND_REPLY_COMPLETE;
    return m_pIo->SendToClient(m_Reply, m_nReplyLength);
}

int CSocksSession::DoSendReplyComplete(int nResult) {
    if (nResult != OK) {
        ReportReplyFailure(nResult);
        return Finish();
    }
    m_Record.Replied();
    // Only a reply that went out leads on to the relay; bytes from the remote side sent any
    // earlier would be taken by the client for the reply.
    m_eNextState = m_eAfterReply;
    return OK;
}

int CSocksSession::DoRelay() {
    // Written before the call, because Relay may return only once the relay has ended.
    ReportRelayBegin();
    m_eNextState = STATE_RELAY_COMPLETE;
    return m_pIo->Relay();
}

// Takes no result: how the relay ended, an error included, is read from RelayOutcome when the
// record is closed.
int CSocksSession::DoRelayComplete() {
    ReportRelayEnd();
    return Finish();
}

// Skips the connect and the watch and leaves nCode as if a connect had failed. The reply is then a
// failure because m_bConnected, which DoWatchOnward sets, is still false.
int CSocksSession::RefuseDestination(const char* pszWhat, CMetrics::ERefusal eReason, int nCode) {
    Report("CSocksClient::SetupOutboundDetails, Refusing %s, client:%s, remote host:%s:%d", pszWhat,
           m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
    m_Record.Refused(eReason);
    m_nConnectError = nCode;
    m_eNextState = STATE_BUILD_CONNECT_REPLY;
    return OK;
}

void CSocksSession::BuildRemoteDestination() {
    if (!m_ConnectionRequest.m_bSocks5) {
        // In a SOCKS 4a request the address merely announces the name, so the name is the
        // destination.
        m_sRemoteHost = m_ConnectionRequest.m_bSocks4a
                            ? m_ConnectionRequest.m_sSocks4aHostName
                            : IPv4Text(m_ConnectionRequest.m_Socks4Address.data());
        m_nRemotePort = m_ConnectionRequest.m_Socks4Port;
        return;
    }
    m_nRemotePort = m_RequestDetails.m_Port;
    switch (m_RequestDetails.m_AddressType) {
        case ATYP_IPV4:
            m_sRemoteHost = IPv4Text(m_RequestDetails.m_Address.data());
            break;
        case ATYP_IPV6:
            // Joined by colons, the form a resolver reads; the client's own address is written
            // with dots in the log lines.
            m_sRemoteHost = IPv6Text(m_RequestDetails.m_Address.data(), ':');
            break;
        default:
            // All the client sent, a zero byte in it included.
            m_sRemoteHost.assign(m_RequestDetails.m_Name.data(), m_RequestDetails.m_NameLength);
            break;
    }
}

// The first method in the client's order that the settings allow.
bool CSocksSession::ChooseMethod(BYTE& nMethod) const {
    for (int i = 0; i < m_ConnectionRequest.m_MethodCount; ++i) {
        const BYTE nOffered = m_ConnectionRequest.m_Methods[i];
        // With both settings on, a client that offers no authentication first and a password
        // second gets the former. With anonymous access off, the same offer leads to the password.
        if ((nOffered == METHOD_USERNAME_PASSWORD &&
             m_pSettings->m_UsernamePasswordAuthentication) ||
            (nOffered == METHOD_NO_AUTHENTICATION && m_pSettings->m_AnonymousAuthentication)) {
            nMethod = nOffered;
            return true;
        }
    }
    return false;
}

// A name to look up, not an address literal.
bool CSocksSession::IsNamedDestination() const {
    return m_ConnectionRequest.m_bSocks5 ? m_RequestDetails.m_AddressType == ATYP_DOMAINNAME
                                         : m_ConnectionRequest.m_bSocks4a;
}

bool CSocksSession::IsBindRequest() const {
    // The request fields of the other version were not filled by this client, so m_bSocks5 has to
    // decide which command counts.
    return m_ConnectionRequest.m_bSocks5
               ? m_RequestDetails.m_Command == COMMAND_BIND
               : m_ConnectionRequest.m_Socks4Command == SOCKS4_COMMAND_BIND;
}

// The listening port on an address of this machine: this server would accept
// the connection and give one client a second session, and so on.
bool CSocksSession::IsServerItself() const {
    const uint16_t nListeningPort = m_pIo->ServedPort();
    for (const addrinfo* p = m_Destinations.GetFirst(); p != nullptr; p = p->ai_next) {
        // Both parts must hold: the same port on another machine, or another port on this one, is
        // an ordinary destination.
        if (PortOf(p->ai_addr) == nListeningPort &&
            m_pIo->IsLocalAddress(p->ai_addr, static_cast<int>(p->ai_addrlen))) {
            return true;
        }
    }
    return false;
}

BYTE CSocksSession::FailureReplyCode(bool bWatchFailed, int nConnectError) {
    // Comes first, since the connect itself may have succeeded and left no error to translate.
    if (bWatchFailed) {
        return REPLY_GENERAL_FAILURE;
    }
    switch (nConnectError) {
        case WSAEACCES:
            return REPLY_NOT_ALLOWED;
        case WSAECONNREFUSED:
            return REPLY_CONNECTION_REFUSED;
        case WSAENETUNREACH:
            return REPLY_NETWORK_UNREACHABLE;
        // Covers every error without a case above, failed lookups and time-outs among them.
        default:
            return REPLY_HOST_UNREACHABLE;
    }
}

// Overwrites m_Reply and stores its length for DoSendReply, which sends later; the same length is
// returned for SendReplyNow, which sends at once.
int CSocksSession::BuildSocks5Reply(BYTE nReplyCode, const sockaddr_in6& bound) {
    m_nReplyLength =
        CSocksReplyWriter::WriteSocks5Reply(nReplyCode, m_RequestDetails, bound, m_Reply);
    return m_nReplyLength;
}

int CSocksSession::BuildSocks4Reply(bool bGranted) {
    m_nReplyLength = CSocksReplyWriter::WriteSocks4Reply(bGranted, NOT_BOUND, m_Reply);
    return m_nReplyLength;
}

// A success reply that names an address: a BIND's listening socket or its
// peer, or the onward socket of a SOCKS 4a request.
int CSocksSession::BuildGrant(const sockaddr_in6& address) {
    m_nReplyLength = IsSocks5() ? CSocksReplyWriter::WriteSocks5Reply(
                                      REPLY_SUCCEEDED, m_RequestDetails, address, m_Reply)
                                : CSocksReplyWriter::WriteSocks4Reply(true, address, m_Reply);
    return m_nReplyLength;
}

// Builds and sends in one call. Unlike Reply it leaves m_eNextState alone, so it does not disturb
// the state that is being served, and the caller learns at once whether the send worked.
bool CSocksSession::SendSocks5Reply(BYTE nReplyCode, const sockaddr_in6& bound) {
    return SendReplyNow(BuildSocks5Reply(nReplyCode, bound));
}

bool CSocksSession::SendSocks4Reply(bool bGranted) {
    return SendReplyNow(BuildSocks4Reply(bGranted));
}

bool CSocksSession::SendGrant(const sockaddr_in6& address) {
    return SendReplyNow(BuildGrant(address));
}

bool CSocksSession::SendFailure() {
    return SendReplyNow(BuildFailure());
}

bool CSocksSession::SendRefusal() {
    return SendReplyNow(BuildRefusal());
}

int CSocksSession::BuildFailure() {
    return IsSocks5() ? BuildSocks5Reply(REPLY_GENERAL_FAILURE, NOT_BOUND)
                      : BuildSocks4Reply(false);
}

// Differs from BuildFailure in the SOCKS 5 code alone; a SOCKS 4 client gets the same refusal from
// both.
int CSocksSession::BuildRefusal() {
    return IsSocks5() ? BuildSocks5Reply(REPLY_NOT_ALLOWED, NOT_BOUND) : BuildSocks4Reply(false);
}

// Meant for an ISessionIo whose SendToClient finishes within the call: IO_PENDING would count here
// as a failed send.
bool CSocksSession::SendReplyNow(int nLength) {
    const int nResult = m_pIo->SendToClient(m_Reply, nLength);
    if (nResult != OK) {
        ReportReplyFailure(nResult);
        return false;
    }
    m_Record.Replied();
    return true;
}

void CSocksSession::ReportReplyFailure(int nError) {
    if (IsSocks5()) {
        Report(
            "CSocksClient::SendConnectionResponsev5, Failed to send Socks 5 connection response "
            "packet, error:%d, client:%s",
            nError, m_sClientAddress.c_str());
    } else {
        Report(
            "CSocksClient::SendConnectionResponsv4, Failed to send Socks 4 connection response "
            "packet, error:%d, client:%s",
            nError, m_sClientAddress.c_str());
    }
}

void CSocksSession::ReportRelayBegin() {
    // The far end is noted in the record before the line is written, and so before any byte is
    // relayed.
    m_Record.RelayBegan(RemoteEndpoint());
    ReportRelayLine("Begining SOCKS5: %s:%d - %s:%d", "Begining SOCKS4: %s:%d - %s:%d");
}

// The record follows the line that ends the relay.
void CSocksSession::ReportRelayEnd() {
    ReportRelayLine("Ending SOCKS5: %s:%d - %s:%d", "Ending SOCKS4: %s:%d - %s:%d");
    m_Record.RelayEnded(m_pIo->RelayOutcome());
}

// The far end of the relay: the peer a BIND took, or the address connected to.
std::string CSocksSession::RemoteEndpoint() const {
    // For a BIND the address stays zeroed and matches neither family, so the text comes from
    // m_sRemoteHost and m_nRemotePort, which SetRemoteDestination may have replaced. An address of
    // unknown family from the ISessionIo falls back the same way.
    const sockaddr_in6 peer = IsBindRequest() ? sockaddr_in6{} : m_pIo->RemoteAddress();
    if (peer.sin6_family != AF_INET && peer.sin6_family != AF_INET6) {
        return HostPortText(m_sRemoteHost, m_nRemotePort);
    }
    return EndpointText(reinterpret_cast<const sockaddr*>(&peer));
}

void CSocksSession::ReportRelayLine(const char* pszSocks5Format, const char* pszSocks4Format) {
    // Both formats must take the same four arguments in this order: text, number, text, number.
    Report(IsSocks5() ? pszSocks5Format : pszSocks4Format, m_sClientAddress.c_str(), ClientPort(),
           PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
}

// Works as printf does, so the arguments must fit pszFormat. Text from a client belongs in the
// arguments, not in the format, where a percent sign would be read as a conversion.
void CSocksSession::Report(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const std::string sMessage = FormatArguments(pszFormat, args);
    va_end(args);
    m_pErrorSink->OnError(sMessage);
}

std::string CSocksSession::PrintableText(const std::string& sText) {
    std::string sPrintable;
    for (const char c : sText) {
        // Made unsigned first: where char is signed, the byte E9 would otherwise be negative and
        // be printed as FFFFFFE9 instead of E9.
        const auto nByte = static_cast<unsigned char>(c);
        // Space to tilde pass unchanged. A line feed between a and b gives a\x0Ab; a backslash
        // passes as it is, so the result cannot always be turned back into the original bytes.
        if (nByte >= 0x20 && nByte <= 0x7E) {
            sPrintable += c;
        } else {
            sPrintable += FormatText("\\x%02X", nByte);
        }
    }
    return sPrintable;
}

// The loop runs over the longer text whatever it finds, so the time taken does not show how many
// leading characters were right.
bool CSocksSession::SameInConstantTime(const std::string& sLeft, const std::string& sRight) {
    const size_t nLength = std::max(sLeft.size(), sRight.size());
    // volatile keeps the compiler from leaving the loop at the first difference
    volatile unsigned nDifference = sLeft.size() == sRight.size() ? 0 : 1;
    for (size_t i = 0; i < nLength; ++i) {
        const auto nLeft = i < sLeft.size() ? static_cast<unsigned char>(sLeft[i]) : 0u;
        const auto nRight = i < sRight.size() ? static_cast<unsigned char>(sRight[i]) : 0u;
        // XOR gives 0 only for equal bytes, and OR keeps every bit once set, so a later match
        // cannot hide an earlier difference.
        nDifference = nDifference | (nLeft ^ nRight);
    }
    return nDifference == 0;
}
