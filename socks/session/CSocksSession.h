// One SOCKS client's session, from its first message to the end of its
// relay, as a loop over named states: each state does one step and names
// the next. A step that waits for the client, the resolver or the
// destination asks the driver (ISessionIo); when the driver answers
// IO_PENDING the loop stops, and OnIoComplete brings the result back into
// it. The worker's driver answers every operation at once, so that Start
// runs the whole session; an event thread's answers from its event port.
//
// The session holds every record of the negotiation and reports every line
// about its client to the error sink, whichever driver runs it, on the one
// thread of that driver.
//
// The texts of those lines are fixed wording, odd parts included: the
// function names they start with (CSocksClient::SetupOutboundDetails,
// CSocksClient::HandleClient, ...), the spelling "Begining SOCKS5" and the
// spacing after the colons. Operators' log parsers match them as they
// stand, so they are kept exactly; new facts go into new lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/Platform.h"
#include "net/socket/CAddressList.h"
#include "socks/CSocksServerSettings.h"
#include "socks/metrics/CTrafficRecord.h"
#include "socks/protocol/CProxyHeader.h"
#include "socks/protocol/CSocks5RequestDetails.h"
#include "socks/protocol/CSocksConnectionRequest.h"
#include "socks/protocol/CSocksCredentials.h"
#include "socks/protocol/SocksWire.h"
#include "socks/session/ISessionIo.h"

class CLoginGuard;
class IVarnelError;

class CSocksSession {
  public:
    // The settings, the sink and the guard outlive the session;
    // pClientAddress, an IPv4 or IPv6 socket address, is copied.
    CSocksSession(const CSocksServerSettings& settings, IVarnelError& errorSink,
                  CLoginGuard& logins, const sockaddr* pClientAddress, ISessionIo& io);
    ~CSocksSession();
    CSocksSession(const CSocksSession&) = delete;
    CSocksSession& operator=(const CSocksSession&) = delete;

    // The client is a load balancer's, named by the PROXY protocol header
    // that the connection begins with: the session reads it first, admits
    // the client it names and serves it as that client.
    void ExpectProxyHeader() { m_bProxyHeader = true; }

    // Each runs the loop until an operation is pending (IO_PENDING) or the
    // session is over (RESULT_OK). OnIoComplete takes the result of the
    // operation that returned IO_PENDING, once it has returned.
    int Start();
    int OnIoComplete(int nResult);
    bool IsDone() const { return m_eNextState == STATE_DONE; }

    // The records, for the drivers' service of UDP ASSOCIATE and BIND.
    const CSocksConnectionRequest& ConnectionRequest() const { return m_ConnectionRequest; }
    const CSocks5RequestDetails& RequestDetails() const { return m_RequestDetails; }
    bool IsSocks5() const { return m_ConnectionRequest.m_bSocks5; }
    const sockaddr* ClientAddress() const;
    // As every line about the client names it.
    const std::string& ClientAddressText() const { return m_sClientAddress; }
    uint16_t ClientPort() const;
    // The figures of the traffic record and the counters the session moves.
    CTrafficRecord& Record() { return m_Record; }
    // The destination as the client asked for it, or the peer a BIND took.
    const std::string& RemoteHost() const { return m_sRemoteHost; }
    uint16_t RemotePort() const { return m_nRemotePort; }
    void SetRemoteDestination(const std::string& sHost, uint16_t nPort);

    // Replies for the worker's blocking service of UDP ASSOCIATE and BIND,
    // whose driver ends every send at once; each reports a failed send and
    // returns true once sent. bound: the local address a success reply
    // names.
    bool SendSocks5Reply(BYTE nReplyCode, const sockaddr_in6& bound);
    bool SendSocks4Reply(bool bGranted);
    // A success reply that names the address: a BIND's listening socket or
    // its peer.
    bool SendGrant(const sockaddr_in6& address);
    // REP 1 or CD 91.
    bool SendFailure();
    // REP 2 or CD 91: the destination rules refuse what was asked for.
    bool SendRefusal();
    // The same replies for a driver that sends them itself, from its event
    // port: each builds the reply in ReplyBytes and returns its length.
    int BuildSocks5Reply(BYTE nReplyCode, const sockaddr_in6& bound);
    int BuildGrant(const sockaddr_in6& address);
    int BuildFailure();
    int BuildRefusal();
    const BYTE* ReplyBytes() const { return m_Reply; }
    // The line of a reply that could not be sent.
    void ReportReplyFailure(int nError);
    void ReportRelayBegin();
    void ReportRelayEnd();
    // One line to the error sink, formatted printf-style.
    void Report(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

    // Text a client chose, made safe for one console line: every byte outside
    // printable ASCII becomes \xHH.
    static std::string PrintableText(const std::string& sText);
    // Equality whose time depends on the lengths only, not on where the
    // texts differ.
    static bool SameInConstantTime(const std::string& sLeft, const std::string& sRight);

  private:
    enum EState {
        STATE_NONE,
        STATE_BEGIN,
        STATE_WATCH_CLIENT,
        STATE_READ_PROXY_HEADER,
        STATE_READ_PROXY_HEADER_COMPLETE,
        STATE_ADMIT_CLIENT,
        STATE_READ_FIRST_MESSAGE,
        STATE_READ_FIRST_MESSAGE_COMPLETE,
        STATE_CHECK_SOCKS4,
        STATE_READ_SOCKS4A_NAME,
        STATE_READ_SOCKS4A_NAME_COMPLETE,
        STATE_SEND_METHOD,
        STATE_SEND_METHOD_COMPLETE,
        STATE_READ_LOGIN,
        STATE_READ_LOGIN_COMPLETE,
        STATE_CHECK_LOGIN,
        STATE_CHECK_LOGIN_COMPLETE,
        STATE_SEND_LOGIN_REPLY,
        STATE_SEND_LOGIN_REPLY_COMPLETE,
        STATE_READ_REQUEST,
        STATE_READ_REQUEST_COMPLETE,
        STATE_ROUTE_REQUEST,
        STATE_SERVE_UDP_ASSOCIATE,
        STATE_SERVE_BIND,
        STATE_SERVE_COMPLETE,
        STATE_RESOLVE,
        STATE_RESOLVE_COMPLETE,
        STATE_CONNECT,
        STATE_CONNECT_COMPLETE,
        STATE_WATCH_ONWARD,
        STATE_BUILD_CONNECT_REPLY,
        STATE_SEND_REPLY,
        STATE_SEND_REPLY_COMPLETE,
        STATE_RELAY,
        STATE_RELAY_COMPLETE,
        STATE_DONE,
    };

    int DoLoop(int nResult);
    int DoState(EState eState, int nResult);
    int DoBegin();
    int DoWatchClient();
    int DoReadProxyHeader();
    int DoReadProxyHeaderComplete(int nResult);
    int DoAdmitClient();
    int DoReadFirstMessage();
    int DoReadFirstMessageComplete(int nResult);
    int DoCheckSocks4();
    int DoReadSocks4aName();
    int DoReadSocks4aNameComplete(int nResult);
    int DoSendMethod();
    int DoSendMethodComplete(int nResult);
    int DoReadLogin();
    int DoReadLoginComplete(int nResult);
    int DoCheckLogin();
    int DoCheckLoginComplete(int nResult);
    int DoSendLoginReply();
    int DoSendLoginReplyComplete(int nResult);
    int DoReadRequest();
    int DoReadRequestComplete(int nResult);
    int DoRouteRequest();
    int DoServeUdpAssociate();
    int DoServeBind();
    int DoResolve();
    int DoResolveComplete(int nResult);
    int DoConnect();
    int DoConnectComplete(int nResult);
    int DoWatchOnward();
    int DoBuildConnectReply();
    int DoSendReply();
    int DoSendReplyComplete(int nResult);
    int DoRelay();
    int DoRelayComplete();

    // The step after a reply that ends the session or goes on to eNext.
    int Reply(EState eNext);
    int Finish();
    void SetClientAddress(const sockaddr* pAddress);
    void ReportAccepting();
    void BuildRemoteDestination();
    bool ChooseMethod(BYTE& nMethod) const;
    int VerifyLogin();
    bool IsBindRequest() const;
    bool IsNamedDestination() const;
    bool IsServerItself() const;
    // Reports a destination not connected to, as pszWhat says; the reply
    // follows with the code that nCode chooses.
    int RefuseDestination(const char* pszWhat, CMetrics::ERefusal eReason, int nCode);
    static BYTE FailureReplyCode(bool bWatchFailed, int nConnectError);
    void ReportRelayLine(const char* pszSocks5Format, const char* pszSocks4Format);
    std::string RemoteEndpoint() const;
    // The reply buffer's length; a failure reply repeats a requested name.
    int BuildSocks4Reply(bool bGranted);
    // Sends the reply buffer at once, for the worker's blocking service.
    bool SendReplyNow(int nLength);

    const CSocksServerSettings* const m_pSettings;
    IVarnelError* const m_pErrorSink;
    CLoginGuard* const m_pLogins;
    ISessionIo* const m_pIo;
    CTrafficRecord m_Record;
    EState m_eNextState = STATE_NONE;
    // After the reply buffer has gone out.
    EState m_eAfterReply = STATE_DONE;

    sockaddr_in6 m_ClientAddress{};
    std::string m_sClientAddress;
    bool m_bProxyHeader = false;
    CProxyHeader m_ProxyHeader;
    CSocksConnectionRequest m_ConnectionRequest;
    CSocks5RequestDetails m_RequestDetails;
    CSocksCredentials m_Credentials;
    BYTE m_nMethod = METHOD_NONE_ACCEPTABLE;
    bool m_bMethodChosen = false;
    bool m_bLoginAllowed = false;
    // Written by the worker that verifies the login, read once it is done.
    std::shared_ptr<bool> m_pVerified;
    std::string m_sRemoteHost;
    uint16_t m_nRemotePort = 0;
    std::string m_sService;
    CAddressList m_Resolved;
    CAddressList m_Destinations;
    bool m_bConnected = false;
    bool m_bWatchFailed = false;
    int m_nConnectError = 0;
    // The message being read; the driver may keep it until the read ends.
    ISessionIo::CParse m_Parse;
    BYTE m_Reply[MAX_REPLY_LENGTH] = {};
    int m_nReplyLength = 0;
};
