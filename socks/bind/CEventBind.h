// One BIND command on an event thread, as a worker serves it (CSocksClient):
// the first reply names the listening socket of its port (CBindPort), the
// second the peer that connected there, and the relay runs as for CONNECT,
// with the same lines. Waiting for its peer it holds the client's
// connection and its listening socket, a timer and no thread. A name for
// the peer is looked up by the thread's lookups, as a CONNECT's is.
//
// The connection that served the request owns it and hands it the reports
// of the client's socket; the BIND is the handler of its own sockets. Owned
// and used by the event thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "net/event/IEventHandler.h"
#include "socks/CSocksServerSettings.h"
#include "socks/bind/CBindPort.h"
#include "socks/event/CEventRelay.h"
#include "socks/lookup/CEventResolver.h"
#include "socks/rules/CDestinationFilter.h"

class CSocksSession;
class IEventConnectionOwner;

class CEventBind : public IEventHandler {
  public:
    // client: the client's connection, whose reports the owner hands on;
    // sClient: its address as the lookups' turns count it; onEnded runs
    // once, from a report, when the BIND is over. The session and the
    // settings outlive it.
    CEventBind(IEventConnectionOwner& owner, CEventSocket& client, std::string sClient,
               CSocksSession& session, const CSocksServerSettings& settings,
               std::function<void()> onEnded);
    ~CEventBind() override;
    CEventBind(const CEventBind&) = delete;
    CEventBind& operator=(const CEventBind&) = delete;

    // unread: what the client sent after its request, for the peer first.
    void Start(std::vector<BYTE> unread);
    // As a stop on a worker: a wait ends with REP 1 or CD 91, a relay ends.
    void Stop();
    // How its relay ended, once it has.
    const CRelayOutcome& RelayOutcome() const { return m_RelayOutcome; }

    void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) override;
    void OnSent(CEventSocket& socket, int nError) override;
    void OnConnected(CEventSocket& socket, int nError) override;
    void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) override;
    void OnAccepted(CEventSocket& socket, SOCKET hAccepted, const sockaddr* pFrom, int nFromLength,
                    int nError) override;

  private:
    enum class EStep { Opening, FirstReply, Waiting, SecondReply, Relaying, LastReply, Ended };

    // What the client may send before the second reply and still be seen to
    // close; more waits in its socket for the relay.
    static constexpr int CLIENT_BYTES_KEPT = 16384;

    void OnPeerKnown(const CAddressList& resolved);
    void OnLookedUp(int nResult, const CAddressList& addresses);
    void Open();
    void FailOpen(int nError);
    void SendReply(int nLength, EStep eStep);
    void Wait();
    void WatchClient();
    void OnWaitTimer();
    void TakePeer(SOCKET hAccepted, const sockaddr_in6& address);
    void StartRelayOnceReady();
    // REP 1 or CD 91, and the end.
    void Fail();
    void End();

    IEventConnectionOwner& m_Owner;
    CEventSocket& m_Client;
    const std::string m_sClient;
    CSocksSession& m_Session;
    const CSocksServerSettings& m_Settings;
    std::function<void()> m_OnEnded;
    const CDestinationFilter m_Filter;
    CBindPort m_Port;

    EStep m_eStep = EStep::Opening;
    std::vector<BYTE> m_Unread;
    std::unique_ptr<CEventResolver::CLookup> m_pLookup;
    std::unique_ptr<CEventSocket> m_pListener;
    std::unique_ptr<CEventSocket> m_pPeer;
    bool m_bWatchingClient = false;  // a receive from the client is pending
    bool m_bReplying = false;
    bool m_bSecondReplySent = false;
    bool m_bStopping = false;
    CEventTimer m_WaitTimer;   // the connect time-out of the wait
    CEventTimer m_WriteTimer;  // of a reply
    std::unique_ptr<CEventRelay> m_pRelay;
    CRelayOutcome m_RelayOutcome;
};
