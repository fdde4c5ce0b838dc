// One SOCKS 5 UDP associate on an event thread: the sockets of a worker's
// association (CUdpAssociation), each served by the thread's port, and the
// same rules, counts and lines (CUdpDatagramRules). At rest it holds its TCP
// connection, its datagram sockets and an idle timer, and no thread. A name
// in the request or in a datagram is looked up by the thread's lookups, as a
// CONNECT's is; a datagram waits for its lookup, and one more than
// MOST_LOOKUPS at once is dropped.
//
// The connection that served the request owns it and hands it the reports
// of the client's socket; the association is the handler of its own
// sockets. Owned and used by the event thread only.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "net/event/IEventHandler.h"
#include "socks/CSocksServerSettings.h"
#include "socks/lookup/CEventResolver.h"
#include "socks/udp/CUdpDatagramRules.h"

class CSocksSession;
class CWSocket;
class IEventConnectionOwner;

class CEventUdpAssociation : public IEventHandler {
  public:
    // control: the client's connection, whose reports the owner of the
    // association hands on; sClient: its address as the lookups' turns count
    // it; onEnded runs once, from a report, when the association has ended
    // and said so. The session and the settings outlive the association.
    CEventUdpAssociation(IEventConnectionOwner& owner, CEventSocket& control, std::string sClient,
                         CSocksSession& session, const CSocksServerSettings& settings,
                         std::function<void()> onEnded);
    ~CEventUdpAssociation() override;
    CEventUdpAssociation(const CEventUdpAssociation&) = delete;
    CEventUdpAssociation& operator=(const CEventUdpAssociation&) = delete;

    // Opens the relay and replies; what follows comes from the reports.
    void Start();
    // Ends the association now, as a stop ends a worker's.
    void Stop();

    // The client's connection: its bytes are dropped, its end ends the
    // association.
    void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) override;
    void OnSent(CEventSocket& socket, int nError) override;
    void OnConnected(CEventSocket& socket, int nError) override;
    void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) override;
    // The datagram sockets.
    void OnReceivedFrom(CEventSocket& socket, const BYTE* pData, int nLength, const sockaddr* pFrom,
                        int nFromLength, int nError) override;

  private:
    using SAddress = CUdpDatagramRules::SAddress;
    enum {
        CLIENT_SIDE = CUdpDatagramRules::CLIENT_SIDE,
        ONWARD_IPV4 = CUdpDatagramRules::ONWARD_IPV4,
        ONWARD_IPV6 = CUdpDatagramRules::ONWARD_IPV6,
        SOCKETS = CUdpDatagramRules::SOCKETS
    };
    static constexpr size_t MOST_LOOKUPS = 8;
    static constexpr int CONTROL_READ = 4096;

    // A lookup's answer: RESULT 0 and the first address of the family
    // asked for, else the resolver's code.
    using COnLookedUp = std::function<void(int nResult, const SAddress& address)>;

    void Open();
    void FailOpen(int nError);
    void Reply();
    void Begin();
    void End();
    void LookUp(const CSocksAddress& destination, int nFamily, COnLookedUp then);
    static void Answer(int nResult, const CAddressList& addresses, int nFamily,
                       const COnLookedUp& then);
    void OpenDatagramSocket(int nSocket, CWSocket& socket);
    int BindAddressFamily() const;
    CEventSocket* OnwardSocket(int nFamily);

    void ToDestination(const BYTE* pData, int nLength, const SAddress& from);
    void SendOnward(const SAddress& from, const SAddress& to, const BYTE* pData, int nLength);
    void ToClient(const BYTE* pData, int nLength, const SAddress& from);
    void Relayed(CMetrics::EDirection eDirection, int nBytes);
    void OnIdleTimer();

    IEventConnectionOwner& m_Owner;
    CEventSocket& m_Control;
    const std::string m_sClient;
    CSocksSession& m_Session;
    const CSocksServerSettings& m_Settings;
    std::function<void()> m_OnEnded;
    CUdpDatagramRules m_Rules;

    std::unique_ptr<CEventSocket> m_pSockets[SOCKETS];
    int m_nBindFamily = AF_UNSPEC;  // of the bind address, when set
    std::list<std::unique_ptr<CEventResolver::CLookup>> m_Lookups;
    // Armed for the whole idle time-out and, when due, again for what is
    // left since the last datagram relayed.
    CEventTimer m_IdleTimer;
    ULONGLONG m_ullLastRelayed = 0;
    CEventTimer m_WriteTimer;  // of the reply
    bool m_bReplying = false;
    bool m_bBegun = false;
    bool m_bEnded = false;
    // Why it ended, for its traffic record.
    const char* m_pszEnd = "client_closed";
};
