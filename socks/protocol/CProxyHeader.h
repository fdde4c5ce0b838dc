// What the PROXY protocol header at the start of a connection from a load
// balancer says: the address and port of the client it relays, or none, for
// the balancer's own connections (LOCAL, as its health checks send, UNKNOWN,
// or a family other than TCP over IPv4 or IPv6); the balancer then stands
// for the client itself. A plain record, filled by CProxyHeaderParser.
#pragma once

#include "net/Platform.h"

class CProxyHeader {
  public:
    bool m_bHasSource = false;
    // An IPv4 address fills the first bytes, the rest zero.
    sockaddr_in6 m_Source{};
};
