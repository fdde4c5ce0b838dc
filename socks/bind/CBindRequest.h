// The worker's wait of one BIND command: its port (CBindPort), tied to an
// event, and the wait for the expected peer's one connection. A stranger's
// connection is closed at once and the wait goes on.
#pragma once

#include <string>

#include "net/Platform.h"
#include "net/sync/CDeadline.h"
#include "socks/bind/CBindPort.h"
#include "socks/rules/CDestinationFilter.h"
#include "socks/worker/CSocksSocket.h"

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

    // As CBindPort's.
    void ExpectPeer(const char* pszPeerHost) { m_Port.ExpectPeer(pszPeerHost); }
    bool IsPeerAllowed() const { return m_Port.IsPeerAllowed(); }
    // Opens the port (CBindPort::Open) and ties it to the accept event.
    // Throws CWSocketException.
    void Open(const std::string& sBindAddress, bool bIPv4Only);
    const sockaddr_in6& ListeningAddress() const { return m_Port.ListeningAddress(); }

    // Until a connection comes, the client closes, the deadline passes or a
    // stop. Taken: peer holds the expected connection, and the listening
    // socket is closed; Stranger: another one came and was closed. After
    // either, PeerAddress() names it. Bytes the client sends meanwhile are
    // kept in its socket for the relay.
    EWait WaitForPeer(CSocksSocket& peer, const CDeadline& deadline);
    const sockaddr_in6& PeerAddress() const { return m_PeerAddress; }

  private:
    bool IsClientStillThere();
    // False when the accept event had nothing to accept.
    bool AcceptOne(CSocksSocket& peer, EWait& eResult);

    // What the client may send before the second reply and still be seen to
    // close; more waits in its socket for the relay.
    static constexpr size_t CLIENT_BYTES_KEPT = 16384;

    CSocksSocket& m_Client;
    const HANDLE m_hAcceptEvent;
    const HANDLE m_hStopEvent;
    CBindPort m_Port;
    sockaddr_in6 m_PeerAddress{};
};
