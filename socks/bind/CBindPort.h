// The port of one BIND command, whichever driver waits on it: the expected
// peer, a listening socket on the address that a connection to that peer
// would leave from, and the test of who may connect. A connection from
// another address, or from one the destination rules refuse, is a
// stranger's, so that a stranger cannot spoil the client's BIND.
#pragma once

#include <string>

#include "net/Platform.h"
#include "net/socket/CAddressList.h"
#include "net/socket/CWSocket.h"
#include "socks/rules/CDestinationFilter.h"

class CBindPort {
  public:
    // The filter outlives the port.
    explicit CBindPort(const CDestinationFilter& filter) : m_Filter(filter) {}
    CBindPort(const CBindPort&) = delete;
    CBindPort& operator=(const CBindPort&) = delete;

    // Resolves the expected peer: an address or a host name; the unspecified
    // address lets anyone connect. Throws CWSocketException.
    void ExpectPeer(const char* pszPeerHost);
    // The same from a lookup done elsewhere.
    void ExpectPeer(const CAddressList& resolved);
    // False when the destination rules refuse every address of the expected
    // peer, which then could never call back.
    bool IsPeerAllowed() const;
    // Listens on a port the system picks: on sBindAddress when it is set,
    // else on the source address towards the expected peer, or on the
    // address the client reached on hClient when anyone may connect. With
    // bIPv4Only an IPv6 address to announce fails. Throws CWSocketException.
    void Open(SOCKET hClient, const std::string& sBindAddress, bool bIPv4Only);
    CWSocket& Listener() { return m_Listener; }
    // The listening socket's address and port, as the client is told them: a
    // wildcard address becomes the address the client reached.
    const sockaddr_in6& ListeningAddress() const { return m_ListeningAddress; }
    // Whether a connection from the address is the expected peer's.
    bool IsExpected(const sockaddr_in6& address) const;

  private:
    void Listen(const sockaddr_in6& address);

    static constexpr int BACKLOG = 8;

    const CDestinationFilter& m_Filter;
    CAddressList m_Expected;
    bool m_bAnyPeer = false;
    CWSocket m_Listener;
    sockaddr_in6 m_ListeningAddress{};
};
