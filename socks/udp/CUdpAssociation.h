// One SOCKS 5 UDP associate, served by the worker that negotiated it: a
// datagram socket toward the client on the address the client reached, one
// toward destinations for each address family in use, bound as onward
// connections are, and one wait for the client's TCP connection, those
// sockets, the stop event and the idle deadline. What each datagram may do
// is CUdpDatagramRules's. The association ends when the TCP connection
// closes or fails, when no datagram is relayed for the idle time-out, or
// when the stop event is signalled.
#pragma once

#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/socket/CWSocket.h"
#include "net/sync/CDeadline.h"
#include "net/sync/CEvent.h"
#include "socks/CSocksServerSettings.h"
#include "socks/protocol/CSocks5RequestDetails.h"
#include "socks/udp/CUdpDatagramRules.h"
#include "socks/worker/CSocksSocket.h"

class CUdpAssociation {
  public:
    // control: the client's TCP connection, its events selected; pClient:
    // its peer address; request: the UDP ASSOCIATE request read from it.
    CUdpAssociation(CSocksSocket& control, const sockaddr* pClient,
                    const CSocks5RequestDetails& request, const CSocksServerSettings& settings,
                    HANDLE hStopEvent);
    CUdpAssociation(const CUdpAssociation&) = delete;
    CUdpAssociation& operator=(const CUdpAssociation&) = delete;

    // Opens the socket toward the client and, when a bind address is set,
    // the one toward destinations; throws CWSocketException.
    void Open();
    // The socket toward the client, whose address the reply names.
    SOCKET ClientSideHandle() const { return m_Sockets[CLIENT_SIDE].GetHandle(); }
    // One wait and what it found; false once the association has ended.
    bool Step();

    // The console lines of its start and end; sClient is the client's
    // address as the other lines show it.
    std::string BeginLine(const std::string& sClient) const;
    std::string EndLine(const std::string& sClient) const;
    // For the traffic record, once it has ended.
    const CTrafficRecord::SUdpCounts& RecordCounts() const { return m_Rules.Counts().m_Record; }
    bool IdleTimedOut() const { return m_IdleDeadline.HasPassed(); }

  private:
    using SAddress = CUdpDatagramRules::SAddress;
    enum {
        CLIENT_SIDE = CUdpDatagramRules::CLIENT_SIDE,
        ONWARD_IPV4 = CUdpDatagramRules::ONWARD_IPV4,
        ONWARD_IPV6 = CUdpDatagramRules::ONWARD_IPV6,
        SOCKETS = CUdpDatagramRules::SOCKETS
    };
    // How many datagrams one wake-up of a socket takes at most, before the
    // wait looks at the others again.
    static constexpr int DATAGRAMS_PER_WAKE = 16;
    static constexpr int ANSWER_HEADER_ROOM = CUdpDatagramRules::ANSWER_HEADER_ROOM;

    // The address a request or a datagram's header names; a name is
    // resolved for nFamily (AF_UNSPEC for any), and throws when it does not.
    static void Resolve(const CSocksAddress& destination, int nFamily, SAddress& address);
    void ReadRequestedSender();
    int BindAddressFamily() const;
    void OpenOnward(int nFamily);
    // Ties the socket's FD_READ to its event and notes its port.
    void Select(int nSocket);
    CWSocket* OnwardSocket(int nFamily);
    bool WaitAndServe();
    bool ServeControl();
    bool ServeSocket(int nSocket);
    // Each false when the datagram is dropped.
    bool ToDestination(int nLength, const SAddress& from);
    bool ToClient(BYTE* pData, int nLength, const SAddress& from);
    // Counts the datagram as dropped for eReason; false.
    bool Drop(CMetrics::EUdpDrop eReason);
    bool FindDestination(const CUdpRequestHeader& header, SAddress& to) const;
    CDeadline IdleDeadline() const;

    CSocksSocket& m_Control;
    const CSocks5RequestDetails& m_Request;
    const std::string m_sBindAddress;
    const DWORD m_dwIdleTimeout;  // INFINITE for none
    const HANDLE m_hStopEvent;
    CUdpDatagramRules m_Rules;

    CWSocket m_Sockets[SOCKETS];
    CEvent m_Events[SOCKETS];
    int m_nLastServed = CLIENT_SIDE;
    int m_nBindFamily = AF_UNSPEC;  // of the bind address, when set
    CDeadline m_IdleDeadline;
    std::vector<BYTE> m_Buffer;
};
