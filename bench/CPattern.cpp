/*
 * Builds the sequence once and gives out pointers into it for any stream offset. The table is one
 * period followed by MAX_SPAN repeated bytes, so a full span is contiguous even from the period's
 * last byte.
 */
#include "bench/CPattern.h"

#include <cstring>

CPattern::CPattern() : m_Bytes(PERIOD + MAX_SPAN) {
    // The shifts and XORs would keep a zero state at zero, so the seed must not be zero.
    uint32_t nState = 0x9E3779B9u;
    for (size_t i = 0; i < PERIOD; ++i) {
        nState ^= nState << 13;
        nState ^= nState >> 17;
        nState ^= nState << 5;
        m_Bytes[i] = static_cast<uint8_t>(nState >> 24);
    }
    for (size_t i = PERIOD; i < m_Bytes.size(); ++i) {
        m_Bytes[i] = m_Bytes[i - PERIOD];
    }
}

const CPattern& CPattern::Instance() {
    static const CPattern pattern;
    return pattern;
}

const uint8_t* CPattern::At(uint64_t nOffset) const {
    // Offset 65521 wraps to byte 0, and 65530 to byte 9.
    return m_Bytes.data() + nOffset % PERIOD;
}

bool CPattern::Matches(uint64_t nOffset, const uint8_t* pData, size_t nLength) const {
    while (nLength > 0) {
        const size_t nPiece = nLength < MAX_SPAN ? nLength : MAX_SPAN;
        if (std::memcmp(At(nOffset), pData, nPiece) != 0) {
            return false;
        }
        nOffset += nPiece;
        pData += nPiece;
        nLength -= nPiece;
    }
    return true;
}
