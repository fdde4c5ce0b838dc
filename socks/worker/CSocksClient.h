// Serves SOCKS clients on one worker thread of the pool, one connection at a
// time: the blocking driver of a session (CSocksSession), whose every
// operation ends before it returns, with the worker's own waits on its
// events and its read timer. Beside event threads it runs only the blocking
// work they hand it (CWorkerTask).
//
// The pool owns the client and its worker thread is the only one to serve
// through it; other threads only call RequestStop.
#pragma once

#include <optional>
#include <string>

#include "net/Platform.h"
#include "net/sync/CDeadline.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"
#include "socks/CSocksServerSettings.h"
#include "socks/session/CSocksSession.h"
#include "socks/session/ISessionIo.h"
#include "socks/worker/CRelayBuffers.h"
#include "socks/worker/CSocksSocket.h"
#include "threadpool/CThreadPoolClient.h"

class CAddressList;
class CBindRequest;
class CLoginGuard;
class CSocksClientConnection;
class IVarnelError;

class CSocksClient : public CThreadPoolClient, public ISessionIo {
  public:
    // The most that one worker holds of the process's handle limit with these
    // settings: what its base holds, its own events and read timer, the
    // relay's splice pipes, and the two sockets of a relay.
    static DWORD HandlesPerWorker(const CSocksServerSettings& settings);

    // The settings, the sink and the guard outlive the client; its worker
    // reads them. The settings are those of the start, which decide what the
    // worker holds; each connection brings those it is served with.
    CSocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                 IVarnelError& errorSink, CLoginGuard& logins);
    ~CSocksClient() override;

    // Also breaks off a timed read or a relay in progress.
    BOOL RequestStop() override;
    // Re-arms this client's own stop signal and, without event threads,
    // creates the read timer.
    BOOL OnThreadStart() override;
    // m_pData is an event thread's CWorkerTask to run, or the
    // CSocksClientConnection to serve; the request frees it, closing the
    // client's socket, once this returns.
    BOOL HandleRequest(const CThreadPoolRequest& request) override;

    // The session's operations, each ended before it returns.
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
    CRelayOutcome RelayOutcome() const override { return m_RelayOutcome; }
    int ServeUdpAssociate() override;
    int ServeBind() override;
    int RunOnWorker(std::function<void()> work) override;

    // The connected onward socket, else INVALID_SOCKET.
    SOCKET OnwardSocket() const;

    CEvent m_StopClientEvent;
    CWaitableTimer m_ReadTimer;
    CEvent m_LanSocketEvent;
    CEvent m_InternetSocketEvent;
    CSocksClientConnection* m_pConnection = nullptr;
    // The session of a connection taken whole, in place: no allocation per
    // connection. Empty between connections.
    std::optional<CSocksSession> m_Session;

  private:
    void ServeConnection();
    CSocksSocket& Connection();
    CSocksSession& Session() { return *m_Session; }
    // What opening the BIND port came to; each but Open is reported.
    enum class EBindPort { Open, Failed, Refused };
    EBindPort OpenBindPort(CBindRequest& bind);
    // False when the wait ended without the expected peer.
    bool TakeBindPeer(CBindRequest& bind, CSocksSocket& peer);
    bool SendSecondBindReply(const sockaddr_in6& peerAddress);
    void RelayData(CSocksSocket& onward);
    bool SendUnreadClientData(CSocksSocket& onward, ULONGLONG& ullSent);
    void RelayUntilEnd(CSocksSocket& onward);

    const CSocksServerSettings& m_WorkerSettings;
    // Those of the connection being served, which holds them.
    const CSocksServerSettings* m_pSettings = nullptr;
    IVarnelError* const m_pErrorSink;
    CLoginGuard* const m_pLogins;
    // The negotiation's deadline, for the onward socket too.
    CDeadline m_Deadline;
    // Made for each connection that connects onward.
    std::optional<CSocksSocket> m_Onward;
    // m_RelayBufferSize of the settings decides their size, made again for a
    // connection whose settings (after a reload) name another.
    CRelayBuffers m_RelayBuffers;
    // Of the connection's relay, a CONNECT's or a BIND's.
    CRelayOutcome m_RelayOutcome;
};
