// The rules every datagram of one UDP associate meets, whichever driver
// carries it (a worker's blocking waits or an event thread's port), and the
// association's counts and lines. It holds no socket and looks no name up:
// the driver receives, resolves and sends, and asks here at each step.
//
// Datagrams are taken from the client's IP address only (and from DST.ADDR
// and DST.PORT of the request where they are not zero); the first relayed
// fixes the client's address and port, and only that pair may send after
// it. A datagram whose RSV is not zero or whose FRAG is not zero is
// dropped, as is one to a destination the destination rules refuse or to
// the server's or the association's own ports on this machine. Answers are
// taken only from the pairs the client sent to.
#pragma once

#include <string>

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"
#include "socks/metrics/CTrafficRecord.h"
#include "socks/protocol/CSocksAddress.h"
#include "socks/protocol/CUdpRequestHeader.h"
#include "socks/rules/CDestinationFilter.h"
#include "socks/udp/CRecentDestinations.h"

class CUdpDatagramRules {
  public:
    // An IPv4 or IPv6 socket address.
    struct SAddress {
        sockaddr_storage m_Storage;
        int m_nLength;
        const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_Storage); }
    };

    // What the association has relayed and dropped, for its ending line.
    struct SCounts {
        unsigned long long m_nToDestinations = 0;
        unsigned long long m_nToClient = 0;
        unsigned long long m_nDropped = 0;
        // Their payload and the drops by reason, for the traffic record.
        CTrafficRecord::SUdpCounts m_Record;
    };

    // The association's sockets whose ports no datagram may be sent to.
    enum { CLIENT_SIDE, ONWARD_IPV4, ONWARD_IPV6, SOCKETS };
    // Room before an answer's data for the longest header it gets.
    static constexpr int ANSWER_HEADER_ROOM = 3 + 1 + IPV6_ADDRESS_LENGTH + PORT_LENGTH;

    // pClient: the TCP client's socket address (copied); the settings
    // outlive the rules.
    CUdpDatagramRules(const sockaddr* pClient, const CSocksServerSettings& settings);
    CUdpDatagramRules(const CUdpDatagramRules&) = delete;
    CUdpDatagramRules& operator=(const CUdpDatagramRules&) = delete;

    // An address of either family from the system, IPv4-mapped IPv6 as IPv4,
    // so that a dual-stack socket's peers compare, are refused and are sent
    // to as IPv4.
    static SAddress FromSystem(const sockaddr* pAddress, int nLength);
    // The address an IPv4 or IPv6 destination names; false for a name,
    // which the driver resolves.
    static bool NumericAddress(const CSocksAddress& destination, SAddress& address);
    // The first address of a resolved list.
    static SAddress FirstOf(const addrinfo& resolved);
    // The local address of a socket (the TCP connection the client reached,
    // or one of the association's own); throws the system's code.
    static SAddress LocalOf(SOCKET hSocket);

    // The TCP connection's local port, which the client reached.
    void SetListeningPort(uint16_t nPort) { m_nListeningPort = nPort; }
    // The request's DST.ADDR (resolved) and DST.PORT: where the client will
    // send from, where they are not zero.
    void SetRequestedSender(const SAddress& address, uint16_t nPort);
    // The port of one of the association's sockets, 0 while it has none.
    void SetOwnPort(int nSocket, uint16_t nPort) { m_nOwnPorts[nSocket] = nPort; }
    uint16_t OwnPort(int nSocket) const { return m_nOwnPorts[nSocket]; }

    // A datagram from the client side: true when it is the client's and its
    // header may be taken, which header then holds; DATA follows it.
    bool TakeFromClient(const BYTE* pData, int nLength, const SAddress& from,
                        CUdpRequestHeader& header) const;
    // Whether a datagram may go to the destination its header named.
    bool MaySendTo(const SAddress& to) const;
    // A datagram has gone from the client to a destination.
    void SentToDestination(const SAddress& from, const SAddress& to);
    // An answer from a destination: true when the client sent there.
    bool TakeAnswer(const SAddress& from) const;
    // The header an answer from a destination gets, written to end at pData;
    // its length. pData has ANSWER_HEADER_ROOM bytes in front of it.
    static int WriteAnswerHeader(const SAddress& from, BYTE* pData);
    const SAddress& Client() const { return m_Client; }

    const SCounts& Counts() const { return m_Counts; }
    // A datagram of nBytes payload relayed, or nCount dropped: the counts of
    // the association and of the metrics page.
    void Relayed(CMetrics::EDirection eDirection, int nBytes);
    void Dropped(CMetrics::EUdpDrop eReason, size_t nCount = 1);
    // Why TakeFromClient refused a datagram: not the client's, or not whole.
    CMetrics::EUdpDrop RefusalOf(const SAddress& from) const {
        return IsClient(from) ? CMetrics::EUdpDrop::Malformed : CMetrics::EUdpDrop::Stranger;
    }

    // The console lines of the start and the end; sClient is the client's
    // address as the other lines show it.
    std::string BeginLine(const std::string& sClient) const;
    std::string EndLine(const std::string& sClient) const;

  private:
    bool IsClient(const SAddress& from) const;
    bool IsForbidden(const SAddress& to) const;
    bool IsAllowed(const SAddress& to) const;

    static constexpr size_t MOST_DESTINATIONS = 1024;

    const CDestinationFilter m_Filter;
    SAddress m_TcpClient{};
    uint16_t m_nListeningPort = 0;
    bool m_bRequestedAddress = false;
    SAddress m_RequestedAddress{};
    uint16_t m_nRequestedPort = 0;
    bool m_bClientKnown = false;
    SAddress m_Client{};  // where answers go, once known
    uint16_t m_nOwnPorts[SOCKETS] = {};
    CRecentDestinations m_Destinations;
    SCounts m_Counts;
};
