// Datagrams of one size through one UDP associate (or straight to the echo
// in direct mode) to the UDP echo and back, paced by a window: at most a
// fixed number of bytes are on their way at once, a new datagram leaves for
// each one that returns, and a window that stays silent for a while counts
// as lost and is sent anew.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket/CWSocket.h"

class CUdpLoad {
  public:
    struct SFigures {
        uint64_t m_nSent = 0;
        uint64_t m_nReturned = 0;
        double m_dSeconds = 0;
    };

    // pRelay: where datagrams go, with a SOCKS 5 header when bHeader.
    CUdpLoad(const sockaddr_in& relay, bool bHeader, unsigned nEchoPort);

    SFigures Run(size_t nSize, size_t nWindowBytes, double dSeconds);

  private:
    void SendOne(size_t nSize);
    // Takes every datagram waiting; how many returned.
    uint64_t TakeReturned(size_t nSize);

    CWSocket m_Socket;
    sockaddr_in m_Relay;
    bool m_bHeader;
    unsigned m_nEchoPort;
    uint8_t m_Datagram[65535] = {};
};
