#include "bench/CPaceSchedule.h"

#include <cmath>

CPaceSchedule::CPaceSchedule(double dPerSecond, unsigned nClients, double dSeconds)
    : m_dPerSecond(dPerSecond),
      m_nClients(nClients),
      m_nTotal(nClients > 0 && dPerSecond > 0 && dSeconds > 0
                   ? static_cast<uint64_t>(std::ceil(dPerSecond * dSeconds - 1e-9))
                   : 0) {}

uint64_t CPaceSchedule::GetCount(unsigned nClient) const {
    if (nClient >= m_nClients) {
        return 0;
    }
    return m_nTotal / m_nClients + (nClient < m_nTotal % m_nClients ? 1 : 0);
}

std::chrono::nanoseconds CPaceSchedule::GetOffset(unsigned nClient, uint64_t nRound) const {
    const double dIndex = static_cast<double>(nRound) * m_nClients + nClient;
    return std::chrono::nanoseconds(std::llround(dIndex * 1e9 / m_dPerSecond));
}
