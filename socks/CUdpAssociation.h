// One SOCKS 5 UDP associate, served by the worker that negotiated it: a
// datagram socket toward the client on the address the client reached, one
// toward destinations for each address family in use, bound as onward
// connections are, and one wait for the client's TCP connection, those
// sockets, the stop event and the idle deadline.
//
// Datagrams are taken from the client's IP address only (and from DST.ADDR
// and DST.PORT of the request where they are not zero); the first relayed
// fixes the client's address and port, and only that pair may send after
// it. A datagram to a destination the destination rules refuse is dropped.
// Answers are taken only from the pairs the client sent to. The
// association ends when the TCP connection closes or fails, when no
// datagram is relayed for the idle time-out, or when the stop event is
// signalled.
#pragma once

#include <string>
#include <vector>

#include "net/CDeadline.h"
#include "net/CEvent.h"
#include "net/CWSocket.h"
#include "net/Platform.h"
#include "socks/CDestinationFilter.h"
#include "socks/CRecentDestinations.h"
#include "socks/CSocks5RequestDetails.h"
#include "socks/CSocksServerSettings.h"
#include "socks/CSocksSocket.h"

class CUdpRequestHeader;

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

  private:
    // An IPv4 or IPv6 socket address.
    struct SAddress {
        sockaddr_storage m_Storage;
        int m_nLength;
        const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_Storage); }
    };

    enum { CLIENT_SIDE, ONWARD_IPV4, ONWARD_IPV6, SOCKETS };
    // How many datagrams one wake-up of a socket takes at most, before the
    // wait looks at the others again.
    static constexpr int DATAGRAMS_PER_WAKE = 16;
    static constexpr size_t MOST_DESTINATIONS = 1024;
    // Room before an answer's data for the longest header it gets.
    static constexpr int ANSWER_HEADER_ROOM = 3 + 1 + IPV6_ADDRESS_LENGTH + PORT_LENGTH;

    // The address a request or a datagram's header names; a name is
    // resolved for nFamily (AF_UNSPEC for any), and throws when it does not.
    template <typename TDestination>
    static void Resolve(const TDestination& destination, int nFamily, SAddress& address);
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
    bool IsClient(const SAddress& from) const;
    bool FindDestination(const CUdpRequestHeader& header, SAddress& to) const;
    bool IsForbidden(const SAddress& to) const;
    bool IsAllowed(const SAddress& to) const;
    CDeadline IdleDeadline() const;

    CSocksSocket& m_Control;
    const CSocks5RequestDetails& m_Request;
    const std::string m_sBindAddress;
    const DWORD m_dwIdleTimeout;  // INFINITE for none
    const HANDLE m_hStopEvent;
    const CDestinationFilter m_Filter;
    SAddress m_TcpClient{};
    // DST.ADDR and DST.PORT of the request, where they are not zero.
    bool m_bRequestedAddress = false;
    SAddress m_RequestedAddress{};
    uint16_t m_nRequestedPort = 0;
    bool m_bClientKnown = false;
    SAddress m_Client{};  // where answers go, once known

    CWSocket m_Sockets[SOCKETS];
    CEvent m_Events[SOCKETS];
    uint16_t m_nPorts[SOCKETS] = {};
    int m_nLastServed = CLIENT_SIDE;
    int m_nBindFamily = AF_UNSPEC;  // of the bind address, when set
    uint16_t m_nListeningPort = 0;
    CRecentDestinations m_Destinations;
    CDeadline m_IdleDeadline;
    std::vector<BYTE> m_Buffer;

    unsigned long long m_nToDestinations = 0;
    unsigned long long m_nToClient = 0;
    unsigned long long m_nDropped = 0;
};
