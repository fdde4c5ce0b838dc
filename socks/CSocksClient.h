// Serves SOCKS clients on one worker thread of the pool, one connection at a
// time: the first message, the SOCKS 5 negotiation and authentication, the
// onward connection and the reply, the relay, and the close. Every step is
// virtual so that a derived class may replace it; everything to report goes
// to the error sink as one line.
//
// The pool owns the client and its worker thread is the only one to serve
// through it; other threads only call RequestStop.
#pragma once

#include <string>

#include "net/CDeadline.h"
#include "net/CEvent.h"
#include "net/CWaitableTimer.h"
#include "net/Platform.h"
#include "socks/CRelayBuffers.h"
#include "socks/CSocks5RequestDetails.h"
#include "socks/CSocksConnectionRequest.h"
#include "socks/CSocksCredentials.h"
#include "socks/CSocksServerSettings.h"
#include "socks/CSocksSocket.h"
#include "socks/SocksWire.h"
#include "threadpool/CThreadPoolClient.h"

class CAddressList;
class CBindRequest;
class CSocksClientConnection;
class IVarnelError;

class CSocksClient : public CThreadPoolClient {
  public:
    // The most that one worker holds of the process's handle limit with these
    // settings: what its base holds, its own events and read timer, the
    // relay's splice pipes, and the two sockets of a relay.
    static DWORD HandlesPerWorker(const CSocksServerSettings& settings);

    // The settings and the sink outlive the client; its worker reads both.
    CSocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                 IVarnelError& errorSink);
    ~CSocksClient() override;

    // Also breaks off a timed read or a relay in progress.
    BOOL RequestStop() override;
    // Re-arms this client's own stop signal and creates the read timer.
    BOOL OnThreadStart() override;
    // m_pData is the CSocksClientConnection to serve; the request frees it,
    // closing the client's socket, once this returns.
    BOOL HandleRequest(const CThreadPoolRequest& request) override;

    virtual bool AllowClientConnection();
    virtual bool SetupInboundDetails();
    // True when onward is connected and tied to m_InternetSocketEvent; on
    // false either bEventSelectFailed is set or nConnectError holds the code.
    virtual bool SetupOutboundDetails(CSocksSocket& onward, bool& bEventSelectFailed,
                                      int& nConnectError);
    virtual bool AllowUserAuthentication(const CSocksCredentials& credentials);
    virtual bool OnBeginRelay();
    virtual bool SendConnectionResponsev5(BYTE nReplyCode, SOCKET hOnwardSocket);
    virtual bool SendConnectionResponsv4(bool bGranted);
    virtual void OnEndRelay();
    virtual void HandleClient();
    virtual void RelayData(CSocksSocket& onward);
    virtual bool DoUserNameAuthentication();
    // True when a CONNECT is to follow; a UDP associate is served here.
    virtual bool DoSocks5Negotiation();
    virtual void ServeUdpAssociate();

    // Text a client chose, made safe for one console line: every byte outside
    // printable ASCII becomes \xHH.
    static std::string PrintableText(const std::string& sText);
    // Equality whose time depends on the lengths only, not on where the
    // texts differ.
    static bool SameInConstantTime(const std::string& sLeft, const std::string& sRight);

    CEvent m_StopClientEvent;
    CWaitableTimer m_ReadTimer;
    CEvent m_LanSocketEvent;
    CEvent m_InternetSocketEvent;
    std::string m_sClientAddress;
    std::string m_sRemoteHost;
    uint16_t m_nRemotePort = 0;
    CSocksClientConnection* m_pConnection = nullptr;
    CSocksConnectionRequest m_ConnectionRequest;
    CSocks5RequestDetails m_RequestDetails;

  protected:
    CSocksSocket& ClientSocket();
    // One line to the error sink, formatted printf-style.
    void ReportError(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

  private:
    void BuildClientAddress();
    // Reports, and answers when the protocol allows, a request not served;
    // reads a SOCKS 4a host name.
    bool AcceptSocks4Request();
    bool IsBindRequest() const;
    void ServeBind();
    bool OpenBindPort(CBindRequest& bind);
    // False when the wait ended without the expected peer.
    bool TakeBindPeer(CBindRequest& bind, CSocksSocket& peer);
    void SendBindFailure();
    void ReportBindLine(const char* pszEvent, const sockaddr_in6& address);
    bool SendGrant(const sockaddr_in6& address);
    bool SendSecondBindReply(const sockaddr_in6& peerAddress);
    bool SendSocks5Reply(const BYTE* pReply, int nLength);
    bool SendSocks4Reply(const BYTE (&reply)[SOCKS4_REPLY_LENGTH]);
    bool IsServerItself(const CAddressList& destinations);
    // Reports the refusal; nConnectError becomes WSAEACCES, a connection
    // not allowed.
    bool RefuseServerItself(int& nConnectError);
    // Reports a destination not connected to, as pszWhat says; nConnectError
    // becomes nCode, which chooses the reply. False.
    bool RefuseDestination(const char* pszWhat, int nCode, int& nConnectError);
    void BuildRemoteDestination();
    bool ChooseMethod(BYTE& nMethod) const;
    static BYTE FailureReplyCode(bool bEventSelectFailed, int nConnectError);
    CDeadline NegotiationDeadline() const;
    bool SendUnreadClientData(CSocksSocket& onward);
    void RelayUntilEnd(CSocksSocket& onward);

    const CSocksServerSettings* const m_pSettings;
    IVarnelError* const m_pErrorSink;
    // m_RelayBufferSize of the settings decides their size, once per worker.
    CRelayBuffers m_RelayBuffers;
};
