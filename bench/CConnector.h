// Opens the generator's connections to its destinations on 127.0.0.1:
// through the SOCKS 5 or SOCKS 4 proxy (CONNECT, no authentication), or
// straight to the destination in direct mode.
#pragma once

#include <memory>

#include "bench/CBenchOptions.h"
#include "bench/CBenchSocket.h"

class CConnector {
  public:
    // Resolves the proxy once; throws CBenchError when it cannot.
    explicit CConnector(const CBenchOptions& options);

    // A connection whose next byte goes to the destination on nPort.
    std::unique_ptr<CBenchSocket> Open(unsigned nPort) const;
    // A connection to the proxy on which nothing has been sent yet. Only
    // through a proxy.
    std::unique_ptr<CBenchSocket> Reach() const;
    // Asks the proxy, over a connection from Reach, for the destination on nPort.
    void Negotiate(CBenchSocket& socket, unsigned nPort) const;
    // A SOCKS 5 UDP associate's connection; relay gets the address its reply
    // names. Only through a proxy.
    std::unique_ptr<CBenchSocket> Associate(sockaddr_in& relay) const;
    // A SOCKS 5 BIND's connection after its first reply, for a peer on
    // 127.0.0.1; announced gets the address that reply names. Only through
    // a proxy.
    std::unique_ptr<CBenchSocket> Bind(sockaddr_in& announced) const;
    // Reads a BIND's second reply, which comes once the peer has connected.
    static void AwaitBindPeer(CBenchSocket& socket);
    bool IsDirect() const { return m_bDirect; }

  private:
    // Returns the reply's bound address and port (zero unless IPv4).
    sockaddr_in NegotiateSocks5(CBenchSocket& socket, uint8_t nCommand, const uint8_t* pAddress,
                                unsigned nPort) const;
    void NegotiateSocks4(CBenchSocket& socket, unsigned nPort) const;

    bool m_bDirect;
    bool m_bSocks4;
    unsigned m_nStallSeconds;
    sockaddr_storage m_ProxyAddress{};
    int m_nProxyLength = 0;
};
