// A SOCKS 5 request: its command, the destination in the form its ATYP
// names, and the port. A plain record, reset after every connection.
#pragma once

#include "net/Platform.h"
#include "socks/protocol/CSocksAddress.h"

class CSocks5RequestDetails : public CSocksAddress {
  public:
    BYTE m_Command = 0;
};
