// One client served on an event thread: the event thread's driver of its
// SOCKS session. It does what the session asks without blocking, through
// the thread's event port and its name lookups, and tells the session when
// each operation has ended. A UDP associate or a BIND is served here to its
// end by an object of its own, which gets the reports of the client's
// socket. Owned by its event thread and used there only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "net/event/IEventHandler.h"
#include "net/sync/CDeadline.h"
#include "socks/CSocksServerSettings.h"
#include "socks/bind/CEventBind.h"
#include "socks/event/CBlockingWork.h"
#include "socks/event/CConnectAttempt.h"
#include "socks/event/CEventRelay.h"
#include "socks/lookup/CEventResolver.h"
#include "socks/session/ISessionIo.h"
#include "socks/udp/CEventUdpAssociation.h"

class CConnectPlan;
class CSocksClientConnection;
class CSocksSession;
class IEventConnectionOwner;
class IVarnelError;

class CEventConnection : public ISessionIo, public IEventHandler {
  public:
    // Served with the settings the record brings.
    CEventConnection(IEventConnectionOwner& owner, IVarnelError& errorSink,
                     std::unique_ptr<CSocksClientConnection> pRecord);
    ~CEventConnection() override;
    CEventConnection(const CEventConnection&) = delete;
    CEventConnection& operator=(const CEventConnection&) = delete;

    void Start();
    // Ends the connection as a stop does on a worker: what is pending fails
    // (a relay ends), and the session says so.
    void Stop();

    // ISessionIo
    int ReadMessage(int nSize, bool bFirst, const CParse& parse) override;
    int SendToClient(const BYTE* pData, int nLength) override;
    int Resolve(const std::string& sHost, const std::string& sService,
                CAddressList& destinations) override;
    int Connect(const CAddressList& destinations, const std::string& sService) override;
    bool WatchClient(DWORD& dwError) override;
    bool WatchOnward(DWORD& dwError) override;
    const char* AdmitClient(const sockaddr* pClientAddress) override;
    sockaddr_in6 BoundAddress() const override;
    sockaddr_in6 RemoteAddress() const override;
    uint16_t ServedPort() const override;
    bool IsLocalAddress(const sockaddr* pAddress, int nLength) const override;
    int Relay() override;
    // A BIND's relay is its own.
    CRelayOutcome RelayOutcome() const override {
        return m_pBind != nullptr ? m_pBind->RelayOutcome() : m_RelayOutcome;
    }
    int ServeUdpAssociate() override;
    int ServeBind() override;
    int RunOnWorker(std::function<void()> work) override;

    // IEventHandler
    void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) override;
    void OnSent(CEventSocket& socket, int nError) override;
    void OnConnected(CEventSocket& socket, int nError) override;
    void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) override;

  private:
    // What the session waits for.
    enum class EPending { Nothing, Read, Send, Resolve, Connect, Blocking, Relay, Serve };

    void Complete(int nResult);
    void Finish();
    // Parses what is gathered; RESULT_OK, a failure, or IO_PENDING for more.
    int ParseGathered();
    void ReadMore();
    void OnReadTimer();
    void OnDeadline();
    void OnWriteTimer();
    void OnResolved(int nResult, const CAddressList& addresses, CAddressList& destinations);
    void AbandonLookup();
    void AbandonBlockingWork();
    bool StartAttempt();
    void FailAttempt(CConnectAttempt& attempt, int nError);
    void OnNextAttemptTimer();
    void EndAttempts();
    // The object that serves a UDP associate or a BIND, while one does.
    IEventHandler* Service() const;
    void OnServed();
    void OnRelayEnded();

    IEventConnectionOwner& m_Owner;
    // The record's, held here too: a hand-over gives the record to a worker.
    const std::shared_ptr<const CSocksServerSettings> m_pSettings;
    const CSocksServerSettings& m_Settings;
    IVarnelError& m_ErrorSink;
    std::unique_ptr<CSocksClientConnection> m_pRecord;
    CEventSocket m_Client;
    std::unique_ptr<CEventSocket> m_pOnward;
    // The address m_pOnward connected to: no need to ask the socket.
    sockaddr_in6 m_RemoteAddress{};
    std::unique_ptr<CSocksSession> m_pSession;
    EPending m_ePending = EPending::Nothing;
    bool m_bStopping = false;
    bool m_bFinished = false;

    // The negotiation's deadline, counted from the moment the connection is
    // taken, and its timer, which breaks off a read or a connect.
    CDeadline m_Deadline;
    CEventTimer m_DeadlineTimer;

    // The message being read, the bytes after the last one, and its parser.
    std::vector<BYTE> m_Message;
    std::vector<BYTE> m_Unread;
    int m_nMessageSize = 0;
    CParse m_Parse;
    CEventTimer m_ReadTimer;

    CEventTimer m_WriteTimer;

    std::unique_ptr<CEventResolver::CLookup> m_pLookup;
    std::shared_ptr<CBlockingWork::CAnswer> m_pBlockingAnswer;

    // The connect: the walk over the addresses, the attempts under way (more
    // than one only while a name's two families race), the timer that
    // starts the next early, and whether any attempt got a socket.
    std::unique_ptr<CConnectPlan> m_pPlan;
    std::string m_sService;
    std::vector<std::unique_ptr<CConnectAttempt>> m_Attempts;
    CEventTimer m_NextAttemptTimer;
    bool m_bOnwardMade = false;

    std::unique_ptr<CEventRelay> m_pRelay;
    CRelayOutcome m_RelayOutcome;
    std::unique_ptr<CEventUdpAssociation> m_pUdpAssociation;
    std::unique_ptr<CEventBind> m_pBind;
};
