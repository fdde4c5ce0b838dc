// When each cycle of a paced load starts: so many a second in all, dealt
// round the clients in turn (client i starts cycles i, i + n, i + 2n, ...),
// so that the starts keep an even pace however many clients share them.
#pragma once

#include <chrono>
#include <cstdint>

class CPaceSchedule {
  public:
    CPaceSchedule(double dPerSecond, unsigned nClients, double dSeconds);

    // Every cycle whose start falls within the run.
    uint64_t GetTotal() const { return m_nTotal; }
    // The cycles client nClient starts.
    uint64_t GetCount(unsigned nClient) const;
    // When its nRound-th cycle starts, from the start of the run.
    std::chrono::nanoseconds GetOffset(unsigned nClient, uint64_t nRound) const;

  private:
    double m_dPerSecond;
    unsigned m_nClients;
    uint64_t m_nTotal;
};
