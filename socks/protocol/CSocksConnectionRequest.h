// The first message of a client: a SOCKS 4 request or a SOCKS 5 method
// selection. Reset to the defaults after every connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "net/Platform.h"
#include "socks/protocol/SocksWire.h"

class CSocksConnectionRequest {
  public:
    bool m_bSocks5 = false;
    BYTE m_Socks4Version = 0;
    BYTE m_Socks4Command = 0;                                   // CONNECT (1) or BIND (2)
    uint16_t m_Socks4Port = 0;                                  // host order
    std::array<BYTE, SOCKS4_ADDRESS_LENGTH> m_Socks4Address{};  // network order
    std::string m_sSocks4UserId;
    // Set once the SOCKS 4a host name after the user id has been read.
    bool m_bSocks4a = false;
    std::string m_sSocks4aHostName;
    BYTE m_Socks5Version = 0;
    BYTE m_MethodCount = 0;
    std::array<BYTE, MAX_METHOD_COUNT>
        m_Methods{};  // the first m_MethodCount, in the client's order
};
