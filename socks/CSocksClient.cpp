#include "socks/CSocksClient.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/CAddressList.h"
#include "net/CWSocketException.h"
#include "socks/CRelay.h"
#include "socks/CSocksClientConnection.h"
#include "socks/IVarnelError.h"
#include "socks/SocksWire.h"

namespace {

// Every connection formats several texts; nearly all fit the small buffer,
// so that each is formatted once instead of measured first.
std::string FormatArguments(const char* pszFormat, va_list args) {
    char szSmall[256];
    va_list copy;
    va_copy(copy, args);
    const int nLength = std::vsnprintf(szSmall, sizeof szSmall, pszFormat, copy);
    va_end(copy);
    if (nLength <= 0) {
        return {};
    }
    if (static_cast<size_t>(nLength) < sizeof szSmall) {
        return std::string(szSmall, static_cast<size_t>(nLength));
    }
    std::string sText(static_cast<size_t>(nLength) + 1, '\0');
    std::vsnprintf(sText.data(), sText.size(), pszFormat, args);
    sText.resize(static_cast<size_t>(nLength));
    return sText;
}

// Eight 16-bit groups, each first byte high, as four upper-case hex digits.
std::string IPv6Text(const BYTE* pAddress, char cSeparator) {
    std::string sText;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            sText += cSeparator;
        }
        sText += CSocksClient::FormatText("%04X", (pAddress[2 * i] << 8) | pAddress[2 * i + 1]);
    }
    return sText;
}

std::string IPv4Text(const BYTE* pAddress) {
    return CSocksClient::FormatText("%d.%d.%d.%d", pAddress[0], pAddress[1], pAddress[2],
                                    pAddress[3]);
}

// The local address of the onward socket, when it is of the family asked
// for and fits (a failure leaves the reply's address and port zero).
bool LocalIPv4Address(SOCKET hSocket, sockaddr_in& address) {
    socklen_t nLength = sizeof(address);
    return getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0 &&
           static_cast<size_t>(nLength) <= sizeof(address) && address.sin_family == AF_INET;
}

bool LocalIPv6Address(SOCKET hSocket, sockaddr_in6& address) {
    socklen_t nLength = sizeof(address);
    return getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0 &&
           static_cast<size_t>(nLength) <= sizeof(address) && address.sin6_family == AF_INET6;
}

// The port sits at the same place in IPv4 and IPv6 socket addresses.
uint16_t PortOf(const sockaddr* pAddress) {
    uint16_t nPort;
    std::memcpy(&nPort, reinterpret_cast<const BYTE*>(pAddress) + 2, sizeof(nPort));
    return ntohs(nPort);
}

uint16_t LocalPort(SOCKET hSocket) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength);
    return PortOf(reinterpret_cast<const sockaddr*>(&address));
}

// A success reply carries the address the server bound, as RFC 1928 asks:
// clients that follow it refuse a name there. Failure replies keep the
// request's form.
BYTE ReplyAddressType(BYTE nRequested, BYTE nReplyCode, SOCKET hOnwardSocket) {
    if (nRequested == ATYP_IPV4 || nRequested == ATYP_IPV6 || nReplyCode != REPLY_SUCCEEDED) {
        return nRequested;
    }
    sockaddr_in6 address{};
    return LocalIPv6Address(hOnwardSocket, address) ? ATYP_IPV6 : ATYP_IPV4;
}

// BND.ADDR and BND.PORT of a reply; each returns their length.
int WriteBoundIPv4(SOCKET hOnwardSocket, BYTE* p) {
    sockaddr_in address{};
    if (LocalIPv4Address(hOnwardSocket, address)) {
        std::memcpy(p, &address.sin_addr, IPV4_ADDRESS_LENGTH);
        std::memcpy(p + IPV4_ADDRESS_LENGTH, &address.sin_port, PORT_LENGTH);
    }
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
    p[0] = details.m_NameLength;
    BYTE* pName = p + DOMAIN_NAME_LENGTH_SIZE;
    std::memcpy(pName, details.m_Name.data(), details.m_NameLength);
    const uint16_t nPort = htons(details.m_Port);
    std::memcpy(pName + details.m_NameLength, &nPort, PORT_LENGTH);
    return DOMAIN_NAME_LENGTH_SIZE + details.m_NameLength + PORT_LENGTH;
}

}  // namespace

CSocksClient::CSocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                           IVarnelError& errorSink)
    : CThreadPoolClient(setup), m_pSettings(&settings), m_pErrorSink(&errorSink) {}

CSocksClient::~CSocksClient() = default;

DWORD CSocksClient::HandlesPerWorker(const CSocksServerSettings& settings) {
    const DWORD dwOwnEvents = 3 * EVENT_HANDLES;  // the stop event and one for each socket
    return CThreadPoolClient::HANDLES + dwOwnEvents + TIMER_HANDLES +
           CRelayBuffers::HandlesFor(static_cast<int>(settings.m_RelayBufferSize)) +
           2 * SOCKET_HANDLES;
}

std::string CSocksClient::FormatText(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string sText = FormatArguments(pszFormat, args);
    va_end(args);
    return sText;
}

std::string CSocksClient::PrintableText(const std::string& sText) {
    std::string sPrintable;
    for (const char c : sText) {
        const auto nByte = static_cast<unsigned char>(c);
        if (nByte >= 0x20 && nByte <= 0x7E) {
            sPrintable += c;
        } else {
            sPrintable += FormatText("\\x%02X", nByte);
        }
    }
    return sPrintable;
}

bool CSocksClient::SameInConstantTime(const std::string& sLeft, const std::string& sRight) {
    const size_t nLength = std::max(sLeft.size(), sRight.size());
    // volatile keeps the compiler from leaving the loop at the first difference
    volatile unsigned nDifference = sLeft.size() == sRight.size() ? 0 : 1;
    for (size_t i = 0; i < nLength; ++i) {
        const auto nLeft = i < sLeft.size() ? static_cast<unsigned char>(sLeft[i]) : 0u;
        const auto nRight = i < sRight.size() ? static_cast<unsigned char>(sRight[i]) : 0u;
        nDifference = nDifference | (nLeft ^ nRight);
    }
    return nDifference == 0;
}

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
    return m_StopClientEvent.SetEvent();
}

BOOL CSocksClient::OnThreadStart() {
    // A stop that reached the previous thread while it was idle must not
    // break off the first client of this one.
    m_StopClientEvent.ResetEvent();
    return m_ReadTimer.Create(true, nullptr, nullptr) ? TRUE : FALSE;
}

BOOL CSocksClient::HandleRequest(const CThreadPoolRequest& request) {
    m_pConnection = static_cast<CSocksClientConnection*>(request.m_pData.get());
    HandleClient();
    m_ConnectionRequest = CSocksConnectionRequest{};
    m_RequestDetails = CSocks5RequestDetails{};
    m_pConnection = nullptr;
    return TRUE;
}

void CSocksClient::BuildClientAddress() {
    sockaddr_in6 address{};
    std::memcpy(&address, &m_pConnection->m_Address, sizeof(address));
    if (address.sin6_family == AF_INET) {
        sockaddr_in address4{};
        std::memcpy(&address4, &m_pConnection->m_Address, sizeof(address4));
        m_sClientAddress = IPv4Text(reinterpret_cast<const BYTE*>(&address4.sin_addr));
    } else {
        m_sClientAddress = IPv6Text(address.sin6_addr.s6_addr, '.');
    }
}

void CSocksClient::HandleClient() {
    // Notifications for the sockets of an earlier connection are stale.
    m_LanSocketEvent.ResetEvent();
    m_InternetSocketEvent.ResetEvent();
    const CDeadline deadline = NegotiationDeadline();
    ClientSocket().SetDeadline(deadline);
    ClientSocket().SetReadWaits(m_pSettings->m_ReadTimeout, m_ReadTimer, m_StopClientEvent);
    BuildClientAddress();
    if (!SetupInboundDetails()) {
        return;
    }
    const bool bSocks5 = m_ConnectionRequest.m_bSocks5;
    if (bSocks5 ? !DoSocks5Negotiation() : !AcceptSocks4Request()) {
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
    if (bSocks5) {
        bReplied = bConnected
                       ? SendConnectionResponsev5(REPLY_SUCCEEDED, onward.GetHandle())
                       : SendConnectionResponsev5(
                             FailureReplyCode(bEventSelectFailed, nConnectError), INVALID_SOCKET);
    } else {
        bReplied = SendConnectionResponsv4(bConnected);
    }
    if (!bConnected || !bReplied || !OnBeginRelay()) {
        return;
    }
    RelayData(onward);
    OnEndRelay();
}

bool CSocksClient::AcceptSocks4Request() {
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
    // Granting a BIND or an unknown command would claim what was not done.
    if (m_ConnectionRequest.m_Socks4Command != SOCKS4_COMMAND_CONNECT) {
        ReportError("CSocksClient::HandleClient, Socks 4 command %d is not supported, client:%s",
                    m_ConnectionRequest.m_Socks4Command, m_sClientAddress.c_str());
        SendConnectionResponsv4(false);
        return false;
    }
    return true;
}

// The negotiation's timed waits end by this deadline, counted from the
// moment this worker takes the client.
CDeadline CSocksClient::NegotiationDeadline() const {
    const DWORD dwTimeout = m_pSettings->m_NegotiationTimeout;
    return dwTimeout == 0 ? CDeadline() : CDeadline(dwTimeout);
}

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

bool CSocksClient::AllowClientConnection() {
    return true;
}

bool CSocksClient::SetupInboundDetails() {
    if (!AllowClientConnection()) {
        ReportError("CSocksClient::SetupInboundDetails, Not allowing client connection, client:%s",
                    m_sClientAddress.c_str());
        return false;
    }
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
    if (!ClientSocket().ReadRequestDetails(m_RequestDetails)) {
        ReportError(
            "CSocksClient::DoSocks5Negotiation, Failed to read request details from client, "
            "client:%s",
            m_sClientAddress.c_str());
        return false;
    }
    if (m_RequestDetails.m_Command == COMMAND_CONNECT) {
        return true;
    }
    ReportError(
        "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
        "type), client:%s",
        m_sClientAddress.c_str());
    SendConnectionResponsev5(REPLY_COMMAND_NOT_SUPPORTED, INVALID_SOCKET);
    return false;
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
    return bPassword & bUsername;
}

void CSocksClient::BuildRemoteDestination() {
    if (!m_ConnectionRequest.m_bSocks5) {
        m_sRemoteHost = IPv4Text(m_ConnectionRequest.m_Socks4Address.data());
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
            m_sRemoteHost = m_RequestDetails.m_Name.data();
            break;
    }
}

bool CSocksClient::SetupOutboundDetails(CSocksSocket& onward, bool& bEventSelectFailed,
                                        int& nConnectError) {
    bEventSelectFailed = false;
    nConnectError = 0;
    BuildRemoteDestination();
    const std::string sService = FormatText("%u", static_cast<unsigned>(m_nRemotePort));
    // Resolved once: the addresses checked are the addresses connected to.
    CAddressList destinations;
    try {
        CWSocket::ResolveDestination(destinations, m_sRemoteHost.c_str(), sService.c_str(),
                                     SOCK_STREAM, AF_UNSPEC, 0);
        if (IsServerItself(destinations)) {
            return RefuseServerItself(nConnectError);
        }
        onward.SetLocalBindAddress(m_pSettings->m_ConnectBindAddress);
        // The read timer is free while the worker connects.
        const DWORD dwConnectTimeout =
            m_pSettings->m_ConnectTimeout != 0 ? m_pSettings->m_ConnectTimeout : INFINITE;
        onward.CreateConnected(destinations, sService.c_str(), SOCK_STREAM, dwConnectTimeout,
                               m_ReadTimer, m_StopClientEvent, m_InternetSocketEvent);
    } catch (const CWSocketException& e) {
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
    for (const addrinfo* p = destinations.GetFirst(); p != nullptr; p = p->ai_next) {
        if (PortOf(p->ai_addr) == nListeningPort &&
            CWSocket::IsLocalAddress(p->ai_addr, static_cast<int>(p->ai_addrlen))) {
            return true;
        }
    }
    return false;
}

bool CSocksClient::RefuseServerItself(int& nConnectError) {
    ReportError(
        "CSocksClient::SetupOutboundDetails, Refusing a connection to the server itself, "
        "client:%s, remote host:%s:%d",
        m_sClientAddress.c_str(), PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
    nConnectError = WSAEACCES;
    return false;
}

bool CSocksClient::SendConnectionResponsev5(BYTE nReplyCode, SOCKET hOnwardSocket) {
    BYTE reply[MAX_REPLY_LENGTH] = {SOCKS5_VERSION, nReplyCode, RESERVED};
    BYTE* pAddress = reply + REQUEST_HEADER_LENGTH;
    int nLength = REQUEST_HEADER_LENGTH;
    switch (ReplyAddressType(m_RequestDetails.m_AddressType, nReplyCode, hOnwardSocket)) {
        case ATYP_IPV4:
            reply[ATYP_OFFSET] = ATYP_IPV4;
            nLength += WriteBoundIPv4(hOnwardSocket, pAddress);
            break;
        case ATYP_IPV6:
            reply[ATYP_OFFSET] = ATYP_IPV6;
            nLength += WriteBoundIPv6(hOnwardSocket, pAddress);
            break;
        default:
            reply[ATYP_OFFSET] = ATYP_DOMAINNAME;
            nLength += WriteRequestedName(m_RequestDetails, pAddress);
            break;
    }
    try {
        ClientSocket().SendWithTimeout(reply, nLength, m_pSettings->m_WriteTimeout);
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
    const BYTE reply[SOCKS4_REPLY_LENGTH] = {SOCKS4_REPLY_VERSION,
                                             bGranted ? SOCKS4_GRANTED : SOCKS4_REJECTED};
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

bool CSocksClient::OnBeginRelay() {
    return true;
}

void CSocksClient::OnEndRelay() {}

// The worker's buffers take the configured size before the first piece.
void CSocksClient::RelayData(CSocksSocket& onward) {
    if (!SendUnreadClientData(onward)) {
        return;
    }
    m_RelayBuffers.Prepare(static_cast<int>(m_pSettings->m_RelayBufferSize));
    RelayUntilEnd(onward);
    m_RelayBuffers.DiscardPending();
}

// Steady traffic keeps the sockets ready, so the wait may never see the stop
// event; the stop flag still ends the relay.
void CSocksClient::RelayUntilEnd(CSocksSocket& onward) {
    CRelay relay(ClientSocket(), onward, m_RelayBuffers, m_pSettings->m_WriteTimeout,
                 m_pSettings->m_IdleTimeout, m_pSettings->m_HalfClose, m_StopClientEvent);
    while (relay.Step() && !IsStopRequested()) {
    }
}

// Bytes the client sent after its last message go to the destination first.
bool CSocksClient::SendUnreadClientData(CSocksSocket& onward) {
    const std::vector<BYTE> unread = ClientSocket().TakeUnreadData();
    if (unread.empty()) {
        return true;
    }
    try {
        onward.SendWithTimeout(unread.data(), static_cast<int>(unread.size()),
                               m_pSettings->m_WriteTimeout);
    } catch (const CWSocketException&) {
        return false;
    }
    return true;
}
