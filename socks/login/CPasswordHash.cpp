#include "socks/login/CPasswordHash.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

int DigitOf(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '.') {
        return 62;
    }
    return c == '/' ? 63 : -1;
}

std::string Encode(const BYTE* p, size_t nSize) {
    std::string sText;
    for (size_t i = 0; i < nSize; i += 3) {
        const size_t nTaken = std::min<size_t>(3, nSize - i);
        uint32_t nGroup = static_cast<uint32_t>(p[i]) << 16;
        if (nTaken > 1) {
            nGroup |= static_cast<uint32_t>(p[i + 1]) << 8;
        }
        if (nTaken > 2) {
            nGroup |= p[i + 2];
        }
        for (size_t nDigit = 0; nDigit <= nTaken; ++nDigit) {
            sText += kAlphabet[(nGroup >> (18 - 6 * nDigit)) & 0x3F];
        }
    }
    return sText;
}

// Bits left over after the last whole byte are ignored, as Python's decoder
// ignores them.
bool Decode(std::string_view sText, std::vector<BYTE>& bytes) {
    bytes.clear();
    if (sText.size() % 4 == 1) {
        return false;
    }
    uint32_t nBits = 0;
    int nBitCount = 0;
    for (const char c : sText) {
        const int nDigit = DigitOf(c);
        if (nDigit < 0) {
            return false;
        }
        nBits = (nBits << 6) | static_cast<uint32_t>(nDigit);
        nBitCount += 6;
        if (nBitCount >= 8) {
            nBitCount -= 8;
            bytes.push_back(static_cast<BYTE>(nBits >> nBitCount));
        }
    }
    return true;
}

// A decimal without a leading zero, as passlib writes and reads it.
bool ParseIterations(std::string_view sText, uint32_t& nIterations) {
    if (sText.empty() || sText.front() == '0') {
        return false;
    }
    const auto [pEnd, error] =
        std::from_chars(sText.data(), sText.data() + sText.size(), nIterations);
    return error == std::errc() && pEnd == sText.data() + sText.size() && nIterations >= 1 &&
           nIterations <= CSystemCrypto::MAX_ITERATIONS;
}

}  // namespace

bool CPasswordHash::Parse(std::string_view sText, std::string& sWhy) {
    if (!sText.starts_with(PREFIX)) {
        sWhy = "a hash of an unknown format";
        return false;
    }
    sText.remove_prefix(PREFIX.size());
    const size_t nSaltStart = sText.find('$');
    const size_t nChecksumStart =
        nSaltStart == std::string_view::npos ? nSaltStart : sText.find('$', nSaltStart + 1);
    if (nChecksumStart == std::string_view::npos ||
        sText.find('$', nChecksumStart + 1) != std::string_view::npos) {
        sWhy = "a hash without exactly three fields after $pbkdf2-sha256$";
        return false;
    }
    if (!ParseIterations(sText.substr(0, nSaltStart), m_nIterations)) {
        sWhy = "an iteration count that is not a number from 1 to " +
               std::to_string(CSystemCrypto::MAX_ITERATIONS);
        return false;
    }
    if (!Decode(sText.substr(nSaltStart + 1, nChecksumStart - nSaltStart - 1), m_Salt) ||
        m_Salt.size() > MAX_SALT_SIZE) {
        sWhy = "a salt that is not adapted base64 of at most " + std::to_string(MAX_SALT_SIZE) +
               " bytes";
        return false;
    }
    std::vector<BYTE> checksum;
    if (!Decode(sText.substr(nChecksumStart + 1), checksum) ||
        checksum.size() != m_Checksum.size()) {
        sWhy = "a checksum that is not adapted base64 of " + std::to_string(m_Checksum.size()) +
               " bytes";
        return false;
    }
    std::copy(checksum.begin(), checksum.end(), m_Checksum.begin());
    return true;
}

bool CPasswordHash::Make(std::string_view sPassword, uint32_t nIterations) {
    m_nIterations = nIterations;
    m_Salt.assign(SALT_SIZE, 0);
    return CSystemCrypto::GenerateRandom(m_Salt.data(), m_Salt.size()) &&
           Derive(sPassword, m_Checksum);
}

std::string CPasswordHash::GetText() const {
    return std::string(PREFIX) + std::to_string(m_nIterations) + "$" +
           Encode(m_Salt.data(), m_Salt.size()) + "$" +
           Encode(m_Checksum.data(), m_Checksum.size());
}

bool CPasswordHash::Verify(std::string_view sPassword) const {
    CChecksum checksum{};
    const bool bDerived = Derive(sPassword, checksum);
    return SameBytes(checksum.data(), m_Checksum.data(), checksum.size()) && bDerived;
}

bool CPasswordHash::Derive(std::string_view sPassword, CChecksum& checksum) const {
    return CSystemCrypto::DerivePbkdf2Sha256(sPassword, m_Salt.data(), m_Salt.size(), m_nIterations,
                                             checksum.data(), checksum.size());
}

bool CPasswordHash::SameBytes(const BYTE* pLeft, const BYTE* pRight, size_t nSize) {
    // volatile keeps the compiler from leaving the loop at the first difference
    volatile BYTE nDifference = 0;
    for (size_t i = 0; i < nSize; ++i) {
        nDifference = nDifference | (pLeft[i] ^ pRight[i]);
    }
    return nDifference == 0;
}
