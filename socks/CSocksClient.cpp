/*
 * Serves one proxy client at a time on a pool worker, from its first message to the end of its
 * relay. HandleRequest borrows the connection and HandleClient negotiates Socks 4 or 5, then
 * serves a UDP association or BIND in place, or resolves, filters and connects for CONNECT.
 * CONNECT and BIND both end in RelayData, which runs only after the success reply has been sent.
 * Events, timer, request records and relay buffers are members reused from client to client, so
 * they are reset or cleared between clients. Helpers report a failure themselves and return false,
 * which ends the connection.
 */
#include "socks/CSocksClient.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "net/CAddressList.h"
#include "net/CWSocketException.h"
#include "net/FormatText.h"
#include "socks/CBindRequest.h"
#include "socks/CDestinationFilter.h"
#include "socks/CRelay.h"
#include "socks/CSocksClientConnection.h"
#include "socks/CSocksMessageParser.h"
#include "socks/CUdpAssociation.h"
#include "socks/IVarnelError.h"
#include "socks/SocketAddressText.h"
#include "socks/SocksWire.h"

namespace {

// The local address of the onward socket, when it is of the family asked
// for and fits (a failure leaves the reply's address and port zero).
bool LocalIPv4Address(SOCKET hSocket, sockaddr_in& address) {
    // getsockname takes the room in nLength and writes back the full length of the address, even
    // when it cut the address short. An IPv6 socket gives 28 here against the 16 bytes of
    // sockaddr_in, so the length check turns it down.
    socklen_t nLength = sizeof(address);
    return getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0 &&
           static_cast<size_t>(nLength) <= sizeof(address) && address.sin_family == AF_INET;
}

bool LocalIPv6Address(SOCKET hSocket, sockaddr_in6& address) {
    // An IPv4 address is shorter and passes the length check, so here the family check is what
    // tells the two apart.
    socklen_t nLength = sizeof(address);
    return getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0 &&
           static_cast<size_t>(nLength) <= sizeof(address) && address.sin6_family == AF_INET6;
}

uint16_t LocalPort(SOCKET hSocket) {
    // A sockaddr_in6 has room for an address of either family. It starts as zeros, so a failed
    // getsockname leaves no stray stack bytes for PortOf to read.
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength);
    return PortOf(reinterpret_cast<const sockaddr*>(&address));
}

// A success reply carries the address the server bound, in its own family,
// as RFC 1928 asks: clients that follow it refuse a name there. Failure
// replies keep the request's form.
BYTE ReplyAddressType(BYTE nRequested, BYTE nReplyCode, SOCKET hOnwardSocket) {
    // Failure replies come with INVALID_SOCKET, which has no local address to take a family from.
    if (nReplyCode != REPLY_SUCCEEDED) {
        return nRequested;
    }
    sockaddr_in6 address{};
    // A local address that is not IPv6, or that cannot be read, gives ATYP_IPV4; in the second
    // case WriteBoundIPv4 fails in the same way and leaves the reply's zeros in place.
    return LocalIPv6Address(hOnwardSocket, address) ? ATYP_IPV6 : ATYP_IPV4;
}

// BND.ADDR and BND.PORT of a reply; each returns their length.
int WriteBoundIPv4(SOCKET hOnwardSocket, BYTE* p) {
    sockaddr_in address{};
    if (LocalIPv4Address(hOnwardSocket, address)) {
        // Address and port are in network order in the structure and on the wire alike, so both
        // are copied without conversion.
        std::memcpy(p, &address.sin_addr, IPV4_ADDRESS_LENGTH);
        std::memcpy(p + IPV4_ADDRESS_LENGTH, &address.sin_port, PORT_LENGTH);
    }
    // The length counts whether or not anything was written: the caller's zeroed bytes then stand
    // for the address, and the reply keeps its proper size.
    return IPV4_ADDRESS_LENGTH + PORT_LENGTH;
}

int WriteBoundIPv6(SOCKET hOnwardSocket, BYTE* p) {
    sockaddr_in6 address{};
    if (LocalIPv6Address(hOnwardSocket, address)) {
        std::memcpy(p, &address.sin6_addr, IPV6_ADDRESS_LENGTH);
        std::memcpy(p + IPV6_ADDRESS_LENGTH, &address.sin6_port, PORT_LENGTH);
    }
    return IPV6_ADDRESS_LENGTH + PORT_LENGTH;
}

// A failure reply to a name repeats the name and port that were asked for.
int WriteRequestedName(const CSocks5RequestDetails& details, BYTE* p) {
    // The caller's buffer must have room for the length byte, the name and the port. A name of 11
    // bytes takes 1 + 11 + 2 = 14.
    p[0] = details.m_NameLength;
    BYTE* pName = p + DOMAIN_NAME_LENGTH_SIZE;
    std::memcpy(pName, details.m_Name.data(), details.m_NameLength);
    // m_Port is kept in host order, unlike the sockaddr ports copied by the other writers, so it
    // needs htons.
    const uint16_t nPort = htons(details.m_Port);
    std::memcpy(pName + details.m_NameLength, &nPort, PORT_LENGTH);
    return DOMAIN_NAME_LENGTH_SIZE + details.m_NameLength + PORT_LENGTH;
}

// ATYP, BND.ADDR and BND.PORT of a success reply that names an address of
// either family; the reply's length.
int WriteSocks5Address(const sockaddr_in6& address, BYTE* pReply) {
    BYTE* p = pReply + REQUEST_HEADER_LENGTH;
    // The sockaddr_in6 is used as room for either family, and its family field tells which one it
    // holds. The IPv4 form is copied out with memcpy, since reading it through a cast pointer
    // would break the aliasing rules.
    if (address.sin6_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof(ipv4));
        pReply[ATYP_OFFSET] = ATYP_IPV4;
        std::memcpy(p, &ipv4.sin_addr, IPV4_ADDRESS_LENGTH);
        std::memcpy(p + IPV4_ADDRESS_LENGTH, &ipv4.sin_port, PORT_LENGTH);
        return REQUEST_HEADER_LENGTH + IPV4_ADDRESS_LENGTH + PORT_LENGTH;
    }
    pReply[ATYP_OFFSET] = ATYP_IPV6;
    std::memcpy(p, &address.sin6_addr, IPV6_ADDRESS_LENGTH);
    std::memcpy(p + IPV6_ADDRESS_LENGTH, &address.sin6_port, PORT_LENGTH);
    return REQUEST_HEADER_LENGTH + IPV6_ADDRESS_LENGTH + PORT_LENGTH;
}

// DSTPORT and DSTIP of a SOCKS 4 reply; an IPv6 address leaves DSTIP zero.
void WriteSocks4Address(const sockaddr_in6& address, BYTE* pReply) {
    // The port lies at the same offset in sockaddr_in and sockaddr_in6, so this one copy, made
    // before the family is looked at, serves both.
    std::memcpy(pReply + SOCKS4_PORT_OFFSET, &address.sin6_port, PORT_LENGTH);
    if (address.sin6_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof(ipv4));
        std::memcpy(pReply + SOCKS4_ADDRESS_OFFSET, &ipv4.sin_addr, SOCKS4_ADDRESS_LENGTH);
    }
}

// In the form of a requested destination's text.
std::string AddressText(const sockaddr_in6& address) {
    if (address.sin6_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof(ipv4));
        return IPv4Text(reinterpret_cast<const BYTE*>(&ipv4.sin_addr));
    }
    return IPv6Text(address.sin6_addr.s6_addr, ':');
}

sockaddr_in6 LocalAddress(SOCKET hSocket) {
    // When getsockname fails the family stays zero; WriteSocks4Address then copies a zero port and
    // leaves DSTIP zero, so the grant still goes out with an empty address.
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength);
    return address;
}

}  // namespace

// Settings and error sink are kept as pointers to the caller's objects, so both must outlive this
// client.
CSocksClient::CSocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                           IVarnelError& errorSink)
    : CThreadPoolClient(setup), m_pSettings(&settings), m_pErrorSink(&errorSink) {}

CSocksClient::~CSocksClient() = default;

// Counts the most handles one worker may hold at once, for planning against the process's limit.
// The relay's share depends on the configured piece size: up to 1024 bytes it is none, above that
// two splice pipes. The two sockets are the client's and the onward one.
DWORD CSocksClient::HandlesPerWorker(const CSocksServerSettings& settings) {
    const DWORD dwOwnEvents = 3 * EVENT_HANDLES;  // the stop event and one for each socket
    return CThreadPoolClient::HANDLES + dwOwnEvents + TIMER_HANDLES +
           CRelayBuffers::HandlesFor(static_cast<int>(settings.m_RelayBufferSize)) +
           2 * SOCKET_HANDLES;
}

// For text chosen by the client that goes into a report line: a line feed becomes the four
// characters \x0A, so a name cannot start a line of its own or send control codes to a terminal.
std::string CSocksClient::PrintableText(const std::string& sText) {
    std::string sPrintable;
    for (const char c : sText) {
        // char may be signed: without this step the byte 0xE9 would be negative and would print as
        // FFFFFFE9.
        const auto nByte = static_cast<unsigned char>(c);
        if (nByte >= 0x20 && nByte <= 0x7E) {
            sPrintable += c;
        } else {
            sPrintable += FormatText("\\x%02X", nByte);
        }
    }
    return sPrintable;
}

// Gathers the differing bits of every byte pair with OR and looks at the sum only at the end. The
// loop runs to the longer length whatever it meets. For "ab" and "ac" the last pair gives 0x62 ^
// 0x63 = 1, so the result is false.
bool CSocksClient::SameInConstantTime(const std::string& sLeft, const std::string& sRight) {
    const size_t nLength = std::max(sLeft.size(), sRight.size());
    // volatile keeps the compiler from leaving the loop at the first difference
    volatile unsigned nDifference = sLeft.size() == sRight.size() ? 0 : 1;
    for (size_t i = 0; i < nLength; ++i) {
        // Past its end the shorter string counts as zero bytes. That alone would make "ab" equal
        // to "ab" plus a zero byte, which is why unequal lengths start nDifference at 1.
        const auto nLeft = i < sLeft.size() ? static_cast<unsigned char>(sLeft[i]) : 0u;
        const auto nRight = i < sRight.size() ? static_cast<unsigned char>(sRight[i]) : 0u;
        nDifference = nDifference | (nLeft ^ nRight);
    }
    return nDifference == 0;
}

// The text is complete before the sink sees it, so the sink needs no format handling. Ordinary
// events, such as the begin and end of a UDP association and the BIND lines, take this path too.
void CSocksClient::ReportError(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const std::string sMessage = FormatArguments(pszFormat, args);
    va_end(args);
    m_pErrorSink->OnError(sMessage);
}

CSocksSocket& CSocksClient::ClientSocket() {
    return m_pConnection->m_Socket;
}

BOOL CSocksClient::RequestStop() {
    CThreadPoolClient::RequestStop();
    // This event is handed to the client's reads, the connect, the BIND wait, the UDP association
    // and the relay, so that a stop can end their waits. The return value tells whether the event
    // was set; the base class's result is not passed on.
    return m_StopClientEvent.SetEvent();
}

BOOL CSocksClient::OnThreadStart() {
    // A stop that reached the previous thread while it was idle must not
    // break off the first client of this one.
    m_StopClientEvent.ResetEvent();
    // One timer serves the whole thread: first the reads of the negotiation, then the connect,
    // which starts only when those reads are over.
    return m_ReadTimer.Create(true, nullptr, nullptr) ? TRUE : FALSE;
}

BOOL CSocksClient::HandleRequest(const CThreadPoolRequest& request) {
    // Only borrowed: the request's m_pData goes on holding the connection. The pointer is
    // therefore set back to null before this call returns.
    m_pConnection = static_cast<CSocksClientConnection*>(request.m_pData.get());
    HandleClient();
    // The records are cleared whichever way HandleClient ended, so that no host name, command or
    // method list of this client is there when the next one is read.
    m_ConnectionRequest = CSocksConnectionRequest{};
    m_RequestDetails = CSocks5RequestDetails{};
    m_pConnection = nullptr;
    return TRUE;
}

void CSocksClient::BuildClientAddress() {
    m_sClientAddress = m_pConnection->GetAddressText();
}

void CSocksClient::HandleClient() {
    // Notifications for the sockets of an earlier connection are stale.
    m_LanSocketEvent.ResetEvent();
    m_InternetSocketEvent.ResetEvent();
    // The same deadline goes to the client's socket here and to the onward socket below, so both
    // count from one moment and a slow negotiation earns the second socket no extra time.
    const CDeadline deadline = NegotiationDeadline();
    ClientSocket().SetDeadline(deadline);
    ClientSocket().SetReadWaits(m_pSettings->m_ReadTimeout, m_ReadTimer, m_StopClientEvent);
    BuildClientAddress();
    if (!SetupInboundDetails()) {
        return;
    }
    const bool bSocks5 = m_ConnectionRequest.m_bSocks5;
    // False means that any answer due has been sent, or that none is owed; it also covers a UDP
    // association served to its end. Nothing more may be sent here.
    if (bSocks5 ? !DoSocks5Negotiation() : !AcceptSocks4Request()) {
        return;
    }
    // Taken before the onward socket exists, since a BIND listens for its peer and does not
    // connect to it.
    if (IsBindRequest()) {
        ServeBind();
        return;
    }

    CSocksSocket onward;
    onward.SetDeadline(deadline);
    bool bEventSelectFailed = false;
    int nConnectError = 0;
    const bool bConnected = SetupOutboundDetails(onward, bEventSelectFailed, nConnectError);
    if (!bConnected && nConnectError == WSAEINTR) {
        return;  // a stop abandoned the connect: no reply, as after any other stop
    }
    bool bReplied;
    // Three forms of reply: Socks 5 names the onward socket or a failure code, a granted Socks 4a
    // request names the onward socket's local address, and the rest of Socks 4 gets a reply whose
    // port and address are zero.
    if (bSocks5) {
        bReplied = bConnected
                       ? SendConnectionResponsev5(REPLY_SUCCEEDED, onward.GetHandle())
                       : SendConnectionResponsev5(
                             FailureReplyCode(bEventSelectFailed, nConnectError), INVALID_SOCKET);
    } else if (bConnected && m_ConnectionRequest.m_bSocks4a) {
        bReplied = SendGrant(LocalAddress(onward.GetHandle()));
    } else {
        bReplied = SendConnectionResponsv4(bConnected);
    }
    // After a failed connect the reply was the last thing to send; after a failed reply the client
    // cannot know that the relay has begun. Either way onward closes nothing but itself as it goes
    // out of scope.
    if (!bConnected || !bReplied || !OnBeginRelay()) {
        return;
    }
    RelayData(onward);
    OnEndRelay();
}

bool CSocksClient::AcceptSocks4Request() {
    // With Socks 4 turned off the client is dropped without a reply. The later refusals in this
    // method that rest on settings or on the command answer with a rejection first.
    if (!m_pSettings->m_Socks4) {
        ReportError(
            "CSocksClient::HandleClient, Dropping client connection as we are not configured to "
            "support Socks 4 protocol, client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    if (!m_pSettings->m_AnonymousAuthentication) {
        ReportError(
            "CSocksClient::HandleClient, Dropping client connection as Socks 4 offers no "
            "authentication and anonymous authentication is not enabled, client:%s",
            m_sClientAddress.c_str());
        SendConnectionResponsv4(false);
        return false;
    }
    // Granting a command not served would claim what was not done.
    const BYTE nCommand = m_ConnectionRequest.m_Socks4Command;
    if (nCommand != SOCKS4_COMMAND_CONNECT &&
        !(nCommand == SOCKS4_COMMAND_BIND && m_pSettings->m_Bind)) {
        ReportError("CSocksClient::HandleClient, Socks 4 command %d is not supported, client:%s",
                    nCommand, m_sClientAddress.c_str());
        SendConnectionResponsv4(false);
        return false;
    }
    // The host name follows the fixed part of a Socks 4a request, so it is read last, once the
    // command is known to be served. With Socks 4a turned off the address is used as it stands.
    if (m_pSettings->m_Socks4a && CSocksMessageParser::IsSocks4aAddress(m_ConnectionRequest) &&
        !ClientSocket().ReadSocks4aHostName(m_ConnectionRequest)) {
        ReportError(
            "CSocksClient::HandleClient, Failed to read the Socks 4a host name from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    return true;
}

// m_bSocks5 tells which of the two records holds this client's command. Both negotiation paths
// have already refused BIND when the settings do not allow it, so no setting is asked again here.
bool CSocksClient::IsBindRequest() const {
    return m_ConnectionRequest.m_bSocks5
               ? m_RequestDetails.m_Command == COMMAND_BIND
               : m_ConnectionRequest.m_Socks4Command == SOCKS4_COMMAND_BIND;
}

// The negotiation's timed waits end by this deadline, counted from the
// moment this worker takes the client.
CDeadline CSocksClient::NegotiationDeadline() const {
    const DWORD dwTimeout = m_pSettings->m_NegotiationTimeout;
    // A zero setting selects the default-constructed deadline and not one of zero milliseconds.
    return dwTimeout == 0 ? CDeadline() : CDeadline(dwTimeout);
}

// A failed event selection outranks the connect error. WSAEACCES is also the code set for a
// destination the rules forbid and for the server itself, so those clients read REPLY_NOT_ALLOWED.
// A name with a zero byte carries WSAHOST_NOT_FOUND, which has no case of its own and gives
// REPLY_HOST_UNREACHABLE.
BYTE CSocksClient::FailureReplyCode(bool bEventSelectFailed, int nConnectError) {
    if (bEventSelectFailed) {
        return REPLY_GENERAL_FAILURE;
    }
    switch (nConnectError) {
        case WSAEACCES:
            return REPLY_NOT_ALLOWED;
        case WSAECONNREFUSED:
            return REPLY_CONNECTION_REFUSED;
        case WSAENETUNREACH:
            return REPLY_NETWORK_UNREACHABLE;
        default:
            return REPLY_HOST_UNREACHABLE;
    }
}

// Asked before anything is read from the client: on false, SetupInboundDetails reports the client
// and drops it without a reply.
bool CSocksClient::AllowClientConnection() {
    return true;
}

bool CSocksClient::SetupInboundDetails() {
    if (!AllowClientConnection()) {
        ReportError("CSocksClient::SetupInboundDetails, Not allowing client connection, client:%s",
                    m_sClientAddress.c_str());
        return false;
    }
    // Done before the first read, so that the arrival of data is signalled on m_LanSocketEvent. It
    // also makes the socket non-blocking, which the relay counts on later.
    if (ClientSocket().SelectEvents(m_LanSocketEvent) == SOCKET_ERROR) {
        ReportError(
            "CSocksClient::SetupInboundDetails, Failed in call to WSAEventSelect on the lan "
            "socket, error:%u, client:%s",
            static_cast<unsigned>(GetLastError()), m_sClientAddress.c_str());
        return false;
    }
    if (!ClientSocket().ReadConnectionRequest(m_ConnectionRequest)) {
        ReportError(
            "CSocksClient::SetupInboundDetails, Failed to read connection request from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    return true;
}

// The first method in the client's order that the settings allow.
bool CSocksClient::ChooseMethod(BYTE& nMethod) const {
    // The client's order decides, not the settings: with both methods enabled, a client that lists
    // no authentication before user name and password gets no authentication. When nothing fits,
    // nMethod is left as the caller set it.
    for (int i = 0; i < m_ConnectionRequest.m_MethodCount; ++i) {
        const BYTE nOffered = m_ConnectionRequest.m_Methods[i];
        if ((nOffered == METHOD_USERNAME_PASSWORD &&
             m_pSettings->m_UsernamePasswordAuthentication) ||
            (nOffered == METHOD_NO_AUTHENTICATION && m_pSettings->m_AnonymousAuthentication)) {
            nMethod = nOffered;
            return true;
        }
    }
    return false;
}

bool CSocksClient::DoSocks5Negotiation() {
    if (!m_pSettings->m_Socks5) {
        ReportError(
            "CSocksClient::DoSocks5Negotiation, Dropping client connection as we are not "
            "configured to support Socks 5 protocol, client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    // Preset because ChooseMethod leaves it alone on failure. The client is then told that no
    // method is acceptable, and only after that reply does the check of bChosen drop it.
    BYTE nMethod = METHOD_NONE_ACCEPTABLE;
    const bool bChosen = ChooseMethod(nMethod);
    const BYTE selection[METHOD_SELECTION_REPLY_LENGTH] = {SOCKS5_VERSION, nMethod};
    try {
        ClientSocket().SendWithTimeout(selection, sizeof(selection), m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::DoSocks5Negotiation, Failed to send Socks 5 selection method packet, "
            "error:%d, client:%s",
            e.m_nErrorCode, m_sClientAddress.c_str());
        return false;
    }
    if (!bChosen) {
        ReportError(
            "CSocksClient::DoSocks5Negotiation, client did not provide any acceptable "
            "authentication methods, client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    if (nMethod == METHOD_USERNAME_PASSWORD && !DoUserNameAuthentication()) {
        return false;
    }
    // Read only after any authentication has passed: a Socks 5 client sends its request once the
    // server has answered the step before.
    if (!ClientSocket().ReadRequestDetails(m_RequestDetails)) {
        ReportError(
            "CSocksClient::DoSocks5Negotiation, Failed to read request details from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    // A command that is known but turned off leaves the switch as an unknown one does, and gets
    // the same reply, REPLY_COMMAND_NOT_SUPPORTED.
    switch (m_RequestDetails.m_Command) {
        case COMMAND_CONNECT:
            return true;
        case COMMAND_BIND:
            if (m_pSettings->m_Bind) {
                return true;
            }
            break;
        case COMMAND_UDP_ASSOCIATE:
            if (m_pSettings->m_UdpAssociate) {
                ServeUdpAssociate();
                return false;  // served to its end: no connect follows
            }
            break;
        default:
            break;
    }
    ReportError(
        "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
        "type), client:%s",
        m_sClientAddress.c_str());
    SendConnectionResponsev5(REPLY_COMMAND_NOT_SUPPORTED, INVALID_SOCKET);
    return false;
}

// The reply names the relay's socket toward the client; the association
// then keeps this worker until it ends.
void CSocksClient::ServeUdpAssociate() {
    CUdpAssociation association(ClientSocket(),
                                reinterpret_cast<const sockaddr*>(&m_pConnection->m_Address),
                                m_RequestDetails, *m_pSettings, m_StopClientEvent);
    try {
        // Opened before the success reply, because that reply names the address and port of the
        // association's socket, to which the client is to send its datagrams.
        association.Open();
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::ServeUdpAssociate, Failed to open the UDP relay, error:%d, client:%s",
            e.m_nErrorCode, m_sClientAddress.c_str());
        SendConnectionResponsev5(REPLY_GENERAL_FAILURE, INVALID_SOCKET);
        return;
    }
    if (!SendConnectionResponsev5(REPLY_SUCCEEDED, association.ClientSideHandle())) {
        return;
    }
    ReportError("%s", association.BeginLine(m_sClientAddress).c_str());
    // Step does the work, so the body is empty. The stop flag is asked after each step, so that a
    // step which found traffic and went on still lets a stop end the loop. The end line follows
    // either way, to match the begin line.
    while (association.Step() && !IsStopRequested()) {
    }
    ReportError("%s", association.EndLine(m_sClientAddress).c_str());
}

bool CSocksClient::DoUserNameAuthentication() {
    CSocksCredentials credentials;
    if (!ClientSocket().ReadUserAuthentication(credentials)) {
        ReportError(
            "CSocksClient::DoUserNameAuthentication, Failed to read user authentication details "
            "request from client, client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    // The verdict is settled before the reply but returned only after it, so a refused client
    // still reads USER_AUTHENTICATION_FAILURE before its connection ends. If that reply cannot be
    // sent, even an allowed user gets false.
    const bool bAllowed = AllowUserAuthentication(credentials);
    const BYTE reply[USER_AUTHENTICATION_REPLY_LENGTH] = {
        USER_AUTHENTICATION_VERSION,
        bAllowed ? USER_AUTHENTICATION_SUCCESS : USER_AUTHENTICATION_FAILURE};
    try {
        ClientSocket().SendWithTimeout(reply, sizeof(reply), m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::DoUserNameAuthentication, Failed to send Socks5 user authentication "
            "packet, error:%d, client:%s",
            e.m_nErrorCode, m_sClientAddress.c_str());
        return false;
    }
    if (!bAllowed) {
        // The user name comes from the client and passes through PrintableText; the password is
        // kept out of the line.
        ReportError(
            "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication from "
            ", User:%s, client:%s",
            PrintableText(credentials.m_sUsername).c_str(), m_sClientAddress.c_str());
    }
    return bAllowed;
}

bool CSocksClient::AllowUserAuthentication(const CSocksCredentials& credentials) {
    // Both comparisons always run, so the time tells nothing about either.
    const bool bPassword = SameInConstantTime(credentials.m_sPassword, m_pSettings->m_Password);
    const bool bUsername = SameInConstantTime(credentials.m_sUsername, m_pSettings->m_Username);
    // With & no branch depends on the password's result, as there would be with &&.
    return bPassword & bUsername;
}

// Fills the host and port that the connect, the BIND and the report lines work from, so it has to
// run before them. For a BIND, TakeBindPeer later replaces both with the peer's.
void CSocksClient::BuildRemoteDestination() {
    if (!m_ConnectionRequest.m_bSocks5) {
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
            m_sRemoteHost = IPv6Text(m_RequestDetails.m_Address.data(), ':');
            break;
        default:
            // All the client sent, a zero byte in it included.
            m_sRemoteHost.assign(m_RequestDetails.m_Name.data(), m_RequestDetails.m_NameLength);
            break;
    }
}

// On false, nConnectError or bEventSelectFailed tells the caller which failure reply to send. The
// checks run from cheap to costly: the name's bytes, the resolved addresses against the rules, the
// server's own address, and then the connect.
bool CSocksClient::SetupOutboundDetails(CSocksSocket& onward, bool& bEventSelectFailed,
                                        int& nConnectError) {
    bEventSelectFailed = false;
    nConnectError = 0;
    BuildRemoteDestination();
    // The resolver would read the name only up to the zero byte, so that what
    // is checked and connected to would not be what the line shows.
    if (m_sRemoteHost.find('\0') != std::string::npos) {
        return RefuseDestination("a host name with a zero byte", WSAHOST_NOT_FOUND, nConnectError);
    }
    const std::string sService = FormatText("%u", static_cast<unsigned>(m_nRemotePort));
    // Resolved once: the addresses checked are the addresses connected to.
    CAddressList resolved;
    CAddressList destinations;
    try {
        CWSocket::ResolveDestination(resolved, m_sRemoteHost.c_str(), sService.c_str(), SOCK_STREAM,
                                     AF_UNSPEC, 0);
        // The rules are applied to resolved addresses, so a name cannot stand in for an address
        // they forbid. An empty result refuses the request; otherwise the connect sees only the
        // addresses in destinations.
        CDestinationFilter(*m_pSettings).Choose(resolved, destinations);
        if (destinations.GetFirst() == nullptr) {
            return RefuseDestination("a connection not allowed by the destination rules", WSAEACCES,
                                     nConnectError);
        }
        if (IsServerItself(destinations)) {
            return RefuseServerItself(nConnectError);
        }
        // CreateConnected makes and connects the socket in one call, so the local address must be
        // set before it.
        onward.SetLocalBindAddress(m_pSettings->m_ConnectBindAddress);
        // The read timer is free while the worker connects.
        const DWORD dwConnectTimeout =
            m_pSettings->m_ConnectTimeout != 0 ? m_pSettings->m_ConnectTimeout : INFINITE;
        onward.CreateConnected(destinations, sService.c_str(), SOCK_STREAM, dwConnectTimeout,
                               m_ReadTimer, m_StopClientEvent, m_InternetSocketEvent);
    } catch (const CWSocketException& e) {
        // HandleClient chooses the reply by this code; for WSAEINTR it sends none.
        nConnectError = e.m_nErrorCode;
        ReportError(
            "CSocksClient::SetupOutboundDetails, Failed to connect to destination, client:%s, "
            "remote host:%s:%d",
            m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
    }
    if (onward.SelectEvents(m_InternetSocketEvent) == SOCKET_ERROR) {
        ReportError(
            "CSocksClient::SetupOutboundDetails, Failed in call to WSAEventSelect on the internet "
            "socket, error:%u, client:%s",
            static_cast<unsigned>(GetLastError()), m_sClientAddress.c_str());
        bEventSelectFailed = true;
        return false;
    }
    return nConnectError == 0;
}

// The listening port on an address of this machine: this server would accept
// the connection and give one client a second worker, and so on.
bool CSocksClient::IsServerItself(const CAddressList& destinations) {
    // An accepted socket's local port is the listening socket's.
    const uint16_t nListeningPort = LocalPort(ClientSocket().GetHandle());
    // One match refuses the whole request, even when other addresses of the name would do. The
    // port is compared first, which spares the address lookup for most destinations: with the
    // server on port 1080, a local destination on port 80 is let through, on 1080 refused.
    for (const addrinfo* p = destinations.GetFirst(); p != nullptr; p = p->ai_next) {
        if (PortOf(p->ai_addr) == nListeningPort &&
            CWSocket::IsLocalAddress(p->ai_addr, static_cast<int>(p->ai_addrlen))) {
            return true;
        }
    }
    return false;
}

bool CSocksClient::RefuseServerItself(int& nConnectError) {
    return RefuseDestination("a connection to the server itself", WSAEACCES, nConnectError);
}

// Returns false in every case, so that a caller can report, set the code and leave in one return
// statement.
bool CSocksClient::RefuseDestination(const char* pszWhat, int nCode, int& nConnectError) {
    ReportError("CSocksClient::SetupOutboundDetails, Refusing %s, client:%s, remote host:%s:%d",
                pszWhat, m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(),
                m_nRemotePort);
    nConnectError = nCode;
    return false;
}

// BIND: the first reply names the listening socket, the second the peer
// that connected to it, and the relay runs as for CONNECT. An end before
// either is answered with REP 1 or CD 91.
void CSocksClient::ServeBind() {
    BuildRemoteDestination();
    // Declared before bind, which is given it, so it is destroyed after bind.
    const CDestinationFilter filter(*m_pSettings);
    CBindRequest bind(ClientSocket(), m_InternetSocketEvent, m_StopClientEvent, filter);
    if (!OpenBindPort(bind)) {
        SendBindFailure();
        return;
    }
    ReportBindLine("Listening", bind.ListeningAddress());
    // No failure reply follows here: the sending itself failed, so the client's socket would not
    // carry another.
    if (!SendGrant(bind.ListeningAddress())) {
        return;
    }
    CSocksSocket peer;
    if (!TakeBindPeer(bind, peer)) {
        SendBindFailure();
        return;
    }
    // The second reply has to be out before the relay starts, or bytes from the peer would reach
    // the client ahead of it and be read as the reply.
    if (!SendSecondBindReply(bind.PeerAddress()) || !OnBeginRelay()) {
        return;
    }
    RelayData(peer);
    OnEndRelay();
}

// The client sends nothing between the two replies, so it acknowledges the
// first only when its delayed acknowledgement fires (some 40 ms); with
// Nagle's algorithm on, the second would wait for that. Off for this one
// send only: the relay's small pieces coalesce better with it on.
bool CSocksClient::SendSecondBindReply(const sockaddr_in6& peerAddress) {
    ClientSocket().SetNoDelay(true);
    const bool bSent = SendGrant(peerAddress);
    // Reached after a failed send too, since SendGrant reports the failure and returns false where
    // its socket call throws.
    ClientSocket().SetNoDelay(false);
    return bSent;
}

bool CSocksClient::OpenBindPort(CBindRequest& bind) {
    // The resolver would read the peer's name only up to the zero byte.
    if (m_sRemoteHost.find('\0') != std::string::npos) {
        ReportError(
            "CSocksClient::ServeBind, Refusing a host name with a zero byte, client:%s, remote "
            "host:%s:%d",
            m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
        return false;
    }
    try {
        // The last argument is true for a Socks 4 client, whose replies have no room for an IPv6
        // address.
        bind.Open(m_sRemoteHost.c_str(), m_pSettings->m_ConnectBindAddress,
                  !m_ConnectionRequest.m_bSocks5);
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::ServeBind, Failed to open a listening socket for BIND, error:%d, "
            "client:%s, remote host:%s:%d",
            e.m_nErrorCode, m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(),
            m_nRemotePort);
        return false;
    }
    return true;
}

// Strangers are turned away until the expected peer connects; it becomes
// the remote end of the relay lines.
bool CSocksClient::TakeBindPeer(CBindRequest& bind, CSocksSocket& peer) {
    const DWORD dwTimeout = m_pSettings->m_ConnectTimeout;
    // Set once, outside the loop, so a run of strangers cannot stretch the wait: each new wait
    // gets only what is left of the connect timeout.
    const CDeadline deadline = dwTimeout == 0 ? CDeadline() : CDeadline(dwTimeout);
    CBindRequest::EWait eResult;
    while ((eResult = bind.WaitForPeer(peer, deadline)) == CBindRequest::EWait::Stranger) {
        ReportBindLine("Turning away", bind.PeerAddress());
    }
    if (eResult == CBindRequest::EWait::TimedOut) {
        ReportError(
            "CSocksClient::ServeBind, No connection to the BIND port within the connect "
            "timeout, client:%s, remote host:%s:%d",
            m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
    }
    // A result other than Taken and TimedOut ends the BIND without a line of its own here;
    // ServeBind still sends the failure reply.
    if (eResult != CBindRequest::EWait::Taken) {
        return false;
    }
    ReportBindLine("Taking", bind.PeerAddress());
    // Must come after the "Taking" line, which prints m_sRemoteHost as the host the client
    // expects. Done earlier, that line would show the peer's address in both places.
    m_sRemoteHost = AddressText(bind.PeerAddress());
    m_nRemotePort = PortOf(reinterpret_cast<const sockaddr*>(&bind.PeerAddress()));
    // Puts the peer on the event the relay uses for an onward socket, so RelayData can treat it
    // like a destination that was connected to.
    if (peer.SelectEvents(m_InternetSocketEvent) == SOCKET_ERROR) {
        ReportError(
            "CSocksClient::ServeBind, Failed in call to WSAEventSelect on the internet socket, "
            "error:%u, client:%s",
            static_cast<unsigned>(GetLastError()), m_sClientAddress.c_str());
        return false;
    }
    return true;
}

void CSocksClient::SendBindFailure() {
    // Serves for the first reply as well as the second. The result of the send is dropped, since
    // the connection ends after it in any case.
    if (m_ConnectionRequest.m_bSocks5) {
        SendConnectionResponsev5(REPLY_GENERAL_FAILURE, INVALID_SOCKET);
    } else {
        SendConnectionResponsv4(false);
    }
}

// The one format of the BIND lines: the client, the listening socket, the
// peer taken or the stranger turned away, and the host the client expects.
void CSocksClient::ReportBindLine(const char* pszEvent, const sockaddr_in6& address) {
    ReportError("%s SOCKS%d BIND: %s:%d - %s:%d for %s", pszEvent,
                m_ConnectionRequest.m_bSocks5 ? 5 : 4, m_sClientAddress.c_str(),
                PortOf(reinterpret_cast<const sockaddr*>(m_pConnection->m_Address)),
                AddressText(address).c_str(), PortOf(reinterpret_cast<const sockaddr*>(&address)),
                PrintableText(m_sRemoteHost).c_str());
}

bool CSocksClient::SendConnectionResponsev5(BYTE nReplyCode, SOCKET hOnwardSocket) {
    // The bytes not listed are zero, and the writers count on that when a local address cannot be
    // read.
    BYTE reply[MAX_REPLY_LENGTH] = {SOCKS5_VERSION, nReplyCode, RESERVED};
    BYTE* pAddress = reply + REQUEST_HEADER_LENGTH;
    int nLength = REQUEST_HEADER_LENGTH;
    // Four header bytes come first, so the reply is 4 + 4 + 2 = 10 bytes long for IPv4, 4 + 16 + 2
    // = 22 for IPv6 and 4 + 1 + 11 + 2 = 18 for a name of 11 bytes.
    switch (ReplyAddressType(m_RequestDetails.m_AddressType, nReplyCode, hOnwardSocket)) {
        case ATYP_IPV4:
            reply[ATYP_OFFSET] = ATYP_IPV4;
            nLength += WriteBoundIPv4(hOnwardSocket, pAddress);
            break;
        case ATYP_IPV6:
            reply[ATYP_OFFSET] = ATYP_IPV6;
            nLength += WriteBoundIPv6(hOnwardSocket, pAddress);
            break;
        // Only failure replies come here, as ReplyAddressType answers a success with one of the
        // two address types.
        default:
            reply[ATYP_OFFSET] = ATYP_DOMAINNAME;
            nLength += WriteRequestedName(m_RequestDetails, pAddress);
            break;
    }
    return SendSocks5Reply(reply, nLength);
}

// Takes a length because Socks 5 replies vary in size. A send error ends here as a report and
// false, so callers need no handler of their own.
bool CSocksClient::SendSocks5Reply(const BYTE* pReply, int nLength) {
    try {
        ClientSocket().SendWithTimeout(pReply, nLength, m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::SendConnectionResponsev5, Failed to send Socks 5 connection response "
            "packet, error:%d, client:%s",
            e.m_nErrorCode, m_sClientAddress.c_str());
        return false;
    }
    return true;
}

bool CSocksClient::SendConnectionResponsv4(bool bGranted) {
    // Only the version and the verdict are given; the port and address that follow stay zero.
    const BYTE reply[SOCKS4_REPLY_LENGTH] = {SOCKS4_REPLY_VERSION,
                                             bGranted ? SOCKS4_GRANTED : SOCKS4_REJECTED};
    return SendSocks4Reply(reply);
}

// A success reply that names an address: a BIND's listening socket or its
// peer, or the onward socket of a SOCKS 4a request.
bool CSocksClient::SendGrant(const sockaddr_in6& address) {
    if (!m_ConnectionRequest.m_bSocks5) {
        BYTE reply[SOCKS4_REPLY_LENGTH] = {SOCKS4_REPLY_VERSION, SOCKS4_GRANTED};
        WriteSocks4Address(address, reply);
        return SendSocks4Reply(reply);
    }
    BYTE reply[MAX_REPLY_LENGTH] = {SOCKS5_VERSION, REPLY_SUCCEEDED, RESERVED};
    // WriteSocks5Address runs while the arguments are evaluated, so reply is filled in before
    // SendSocks5Reply reads it.
    return SendSocks5Reply(reply, WriteSocks5Address(address, reply));
}

// The parameter is a reference to an array, so sizeof gives the length of the reply; for a pointer
// it would give the size of the pointer.
bool CSocksClient::SendSocks4Reply(const BYTE (&reply)[SOCKS4_REPLY_LENGTH]) {
    try {
        ClientSocket().SendWithTimeout(reply, sizeof(reply), m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException& e) {
        ReportError(
            "CSocksClient::SendConnectionResponsv4, Failed to send Socks 4 connection response "
            "packet, error:%d, client:%s",
            e.m_nErrorCode, m_sClientAddress.c_str());
        return false;
    }
    return true;
}

// Asked when the client has already read a success reply: false ends the connection without a
// relay, and OnEndRelay is then not called.
bool CSocksClient::OnBeginRelay() {
    return true;
}

// Called after each RelayData, including one that gave up before its first piece.
void CSocksClient::OnEndRelay() {}

// The worker's buffers take the configured size before the first piece.
void CSocksClient::RelayData(CSocksSocket& onward) {
    // These bytes were read from the socket along with the negotiation, so they precede whatever
    // the relay receives. Sent later, they would reach the destination out of order.
    if (!SendUnreadClientData(onward)) {
        return;
    }
    m_RelayBuffers.Prepare(static_cast<int>(m_pSettings->m_RelayBufferSize));
    RelayUntilEnd(onward);
    // Comes after RelayUntilEnd has returned, when the CRelay that uses these buffers is gone, so
    // pipes may be destroyed here.
    m_RelayBuffers.DiscardPending();
}

// Steady traffic keeps the sockets ready, so the wait may never see the stop
// event; the stop flag still ends the relay.
void CSocksClient::RelayUntilEnd(CSocksSocket& onward) {
    CRelay relay(ClientSocket(), onward, m_RelayBuffers, m_pSettings->m_WriteTimeout,
                 m_pSettings->m_IdleTimeout, m_pSettings->m_HalfClose, m_StopClientEvent);
    // False from Step ends the relay from within; the flag ends it from outside, between two
    // steps.
    while (relay.Step() && !IsStopRequested()) {
    }
}

// Bytes the client sent after its last message go to the destination first.
bool CSocksClient::SendUnreadClientData(CSocksSocket& onward) {
    // A client may send its first data in one go with the request, without waiting for the reply;
    // what was read beyond the request is taken out here. Usually there is none, and the relay
    // starts at once.
    const std::vector<BYTE> unread = ClientSocket().TakeUnreadData();
    if (unread.empty()) {
        return true;
    }
    try {
        onward.SendWithTimeout(unread.data(), static_cast<int>(unread.size()),
                               m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException&) {
        // The success reply is already out, so there is no way left to tell the client: the relay
        // is not started and the connection ends.
        return false;
    }
    return true;
}
