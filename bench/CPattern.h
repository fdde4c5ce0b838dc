// The bytes every stream carries: a fixed pseudo-random sequence with a prime
// period, so that a lost, repeated or reordered piece of any usual size shows
// up as a mismatch at the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CPattern {
  public:
    static constexpr size_t PERIOD = 65521;
    // The longest run that At() returns contiguously.
    static constexpr size_t MAX_SPAN = size_t{1} << 20;

    static const CPattern& Instance();

    // The stream's bytes from nOffset on, valid for MAX_SPAN bytes.
    const uint8_t* At(uint64_t nOffset) const;
    bool Matches(uint64_t nOffset, const uint8_t* pData, size_t nLength) const;

  private:
    CPattern();

    std::vector<uint8_t> m_Bytes;
};
