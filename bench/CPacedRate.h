// A cycle (connect, negotiate, echo one byte, see the close) started at a
// fixed pace by a few clients: each sleeps until its next start is due, so
// the pace comes from the clock, never from how fast the proxy answers. A
// client whose cycle outlasts its turn starts the next at once, late.
#pragma once

#include <cstdint>
#include <functional>

#include "bench/CResult.h"

class CPacedRate {
  public:
    // cycle is given a byte of the client's own.
    CPacedRate(unsigned nClients, double dPerSecond, double dSeconds,
               std::function<void(uint8_t)> cycle);

    // The cycles' times from their own start, as the saturated rate counts
    // them, and from when they were due, which adds the wait behind a
    // client's late cycle; with the rate they achieved.
    CResult Run(const char* pszTest) const;

  private:
    unsigned m_nClients;
    double m_dPerSecond;
    double m_dSeconds;
    std::function<void(uint8_t)> m_Cycle;
};
