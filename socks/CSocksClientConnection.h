// One accepted connection: the client's socket address as accept delivered
// it and the connected socket. The listener creates it, the request carries
// it through the pool, and the worker that serves the client frees it.
#pragma once

#include "net/Platform.h"
#include "socks/CSocksSocket.h"

class CSocksClientConnection {
  public:
    // Room for an IPv6 socket address; an IPv4 one fills the first 16 bytes.
    static constexpr int ADDRESS_SIZE = 28;
    static_assert(sizeof(sockaddr_in6) == ADDRESS_SIZE);

    CSocksClientConnection() = default;
    CSocksClientConnection(const CSocksClientConnection&) = delete;
    CSocksClientConnection& operator=(const CSocksClientConnection&) = delete;

    // Zero-filled, so the bytes past a shorter address stay zero.
    alignas(sockaddr_in6) BYTE m_Address[ADDRESS_SIZE] = {};
    CSocksSocket m_Socket;
};
