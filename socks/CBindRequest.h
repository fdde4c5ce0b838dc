// The sockets of one BIND command: a listening socket on the address that a
// connection to the expected peer would leave from, and the wait for that
// peer's one connection. A connection from another address, or from one the
// destination rules refuse, is closed at once and the wait goes on, so that a
// stranger cannot spoil the client's BIND.
#pragma once

#include <string>

#include "net/CAddressList.h"
#include "net/CDeadline.h"
#include "net/CWSocket.h"
#include "net/Platform.h"
#include "socks/CDestinationFilter.h"
#include "socks/CSocksSocket.h"

class CBindRequest {
  public:
    enum class EWait { Taken, Stranger, TimedOut, ClientClosed, Stopped, Failed };

    // client is the SOCKS client's socket, tied to its event: its close
    // ends a wait. The listening socket is tied to hAcceptEvent; hStopEvent
    // breaks a wait off. The filter outlives the request.
    CBindRequest(CSocksSocket& client, HANDLE hAcceptEvent, HANDLE hStopEvent,
                 const CDestinationFilter& filter);
    CBindRequest(const CBindRequest&) = delete;
    CBindRequest& operator=(const CBindRequest&) = delete;

    // Resolves the expected peer: an address or a host name; the unspecified
    // address lets anyone connect. Throws CWSocketException.
    void ExpectPeer(const char* pszPeerHost);
    // False when the destination rules refuse every address of the expected
    // peer, which then could never call back.
    bool IsPeerAllowed() const;
    // Listens on a port the system picks: on sBindAddress when it is set,
    // else on the source address towards the expected peer, or on the
    // address the client reached when anyone may connect. With bIPv4Only an
    // IPv6 address to announce fails. Throws CWSocketException.
    void Open(const std::string& sBindAddress, bool bIPv4Only);
    // The listening socket's address and port, as the client is told them: a
    // wildcard address becomes the address the client reached.
    const sockaddr_in6& ListeningAddress() const { return m_ListeningAddress; }

    // Until a connection comes, the client closes, the deadline passes or a
    // stop. Taken: peer holds the expected connection, and the listening
    // socket is closed; Stranger: another one came and was closed. After
    // either, PeerAddress() names it. Bytes the client sends meanwhile are
    // kept in its socket for the relay.
    EWait WaitForPeer(CSocksSocket& peer, const CDeadline& deadline);
    const sockaddr_in6& PeerAddress() const { return m_PeerAddress; }

  private:
    sockaddr_in6 ClientReachedAddress() const;
    void Listen(const sockaddr_in6& address);
    bool IsClientStillThere();
    // False when the accept event had nothing to accept.
    bool AcceptOne(CSocksSocket& peer, EWait& eResult);
    bool IsExpected(const sockaddr_in6& address) const;

    // What the client may send before the second reply and still be seen to
    // close; more waits in its socket for the relay.
    static constexpr size_t CLIENT_BYTES_KEPT = 16384;
    static constexpr int BACKLOG = 8;

    CSocksSocket& m_Client;
    const HANDLE m_hAcceptEvent;
    const HANDLE m_hStopEvent;
    const CDestinationFilter& m_Filter;
    CAddressList m_Expected;
    bool m_bAnyPeer = false;
    CWSocket m_Listener;
    sockaddr_in6 m_ListeningAddress{};
    sockaddr_in6 m_PeerAddress{};
};
