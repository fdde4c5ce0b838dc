// The header of a datagram that a UDP associate's client sends: RSV (2),
// FRAG, ATYP, DST.ADDR, DST.PORT; DATA follows. Pure: Parse looks at the
// bytes it is given and nothing else. The same layout, with FRAG 0, heads
// every answer to the client.
#pragma once

#include <cstdint>

#include "net/Platform.h"
#include "socks/protocol/CSocksAddress.h"
#include "socks/protocol/SocksWire.h"

class CUdpRequestHeader : public CSocksAddress {
  public:
    // True when the nCount bytes of a datagram hold a whole header of a
    // known ATYP; DATA is what follows the first m_nLength bytes. A name
    // with a zero byte in it is no name and fails too.
    bool Parse(const BYTE* p, int nCount);
    // ATYP, address and port of an IPv4 or IPv6 socket address, in the form
    // headers and replies carry them, at p (room for
    // 1 + IPV6_ADDRESS_LENGTH + PORT_LENGTH bytes); their length, or 0 for
    // another family.
    static int WriteAddress(const sockaddr* pAddress, BYTE* p);

    uint16_t m_Reserved = 0;  // RSV: a whole datagram of this layout has 0
    BYTE m_Fragment = 0;
    int m_nLength = 0;  // of the header; DATA follows
};
