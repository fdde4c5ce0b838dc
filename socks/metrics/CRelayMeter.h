// Moves the byte counter of the metrics page for one direction of a relay
// as its pieces pass, from the running total the relay keeps anyway: one
// relaxed atomic add a piece, no lock. Owned by the relay, on its thread.
#pragma once

#include "net/Platform.h"
#include "socks/metrics/CMetrics.h"

class CRelayMeter {
  public:
    explicit CRelayMeter(CMetrics::EDirection eDirection) : m_eDirection(eDirection) {}

    // ullTaken: every byte the direction has taken so far.
    void Update(ULONGLONG ullTaken) {
        if (ullTaken > m_ullCounted) {
            ProcessMetrics().BytesRelayed(m_eDirection, ullTaken - m_ullCounted);
            m_ullCounted = ullTaken;
        }
    }

  private:
    const CMetrics::EDirection m_eDirection;
    ULONGLONG m_ullCounted = 0;
};
