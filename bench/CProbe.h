// A client that checks the proxy still serves while something else loads
// it: a SOCKS CONNECT to the echo destination and one byte echoed. Its
// reply time runs from the start of the connect to the end of the SOCKS
// reply.
#pragma once

#include <chrono>
#include <cstdint>

#include "bench/CConnector.h"
#include "bench/CTimes.h"

class CProbe {
  public:
    CProbe(const CConnector& connector, unsigned nEchoPort);

    // nClients probes one after another.
    CTimes InARow(unsigned nClients) const;
    // A probe started every interval for dSeconds, each on a thread of its
    // own, so that one that waits does not delay the next; returns once
    // the last has ended (each within the stall time-out).
    CTimes Every(std::chrono::milliseconds interval, double dSeconds) const;

    // Probes every interval until one is served, for at most dSeconds: the
    // time until then, or a negative number when none was.
    double UntilServed(std::chrono::milliseconds interval, double dSeconds) const;

  private:
    // The reply time; throws CBenchError.
    double Once(uint8_t nByte) const;

    const CConnector& m_Connector;
    unsigned m_nEchoPort;
};
