// The replies of a negotiation, written from what they say: the pure half of
// a reply's send, as CSocksMessageParser is of a read. Each writes into a
// buffer of MAX_REPLY_LENGTH bytes and returns the reply's length. An address
// is a sockaddr_in6 that holds either family; none is all zeros, as a socket
// whose local address the system does not give leaves it.
#pragma once

#include "net/Platform.h"
#include "socks/protocol/CSocksAddress.h"

class CSocksReplyWriter {
  public:
    // SOCKS 5: VER, REP, RSV, ATYP, BND.ADDR, BND.PORT. A success names bound
    // in its own family, as RFC 1928 asks (clients that follow it refuse a
    // name there), and none as 0.0.0.0:0. A failure keeps the request's form:
    // a name and its port repeated, an address zero unless bound is one of
    // its family.
    static int WriteSocks5Reply(BYTE nReplyCode, const CSocksAddress& request,
                                const sockaddr_in6& bound, BYTE* pReply);
    // SOCKS 4: VN 0, CD 90 or 91, DSTPORT and DSTIP of address; an address
    // that is not IPv4 leaves DSTIP zero.
    static int WriteSocks4Reply(bool bGranted, const sockaddr_in6& address, BYTE* pReply);
};
