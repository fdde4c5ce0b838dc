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

  private:
    void NegotiateSocks5(CBenchSocket& socket, unsigned nPort) const;
    void NegotiateSocks4(CBenchSocket& socket, unsigned nPort) const;

    bool m_bDirect;
    bool m_bSocks4;
    unsigned m_nStallSeconds;
    sockaddr_storage m_ProxyAddress{};
    int m_nProxyLength = 0;
};
