// One password hash of a users file line: PBKDF2-HMAC-SHA256 in the
// self-describing text $pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM that Python's
// passlib writes and reads, the salt and the 32-byte checksum in its adapted
// base64 ("." for "+", no padding).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/Platform.h"
#include "net/crypto/CSystemCrypto.h"

class CPasswordHash {
  public:
    static constexpr std::string_view PREFIX = "$pbkdf2-sha256$";
    // Well above the 100,000 that a password should cost an attacker at the
    // least; each login costs about a tenth of a second of one core.
    static constexpr uint32_t DEFAULT_ITERATIONS = 600000;
    static constexpr size_t SALT_SIZE = 16;
    // What passlib takes.
    static constexpr size_t MAX_SALT_SIZE = 1024;
    // The form that error lines show.
    static constexpr const char* FORMAT = "$pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM";

    // False with sWhy saying what is wrong when sText is not a hash of this
    // form.
    bool Parse(std::string_view sText, std::string& sWhy);
    // A hash of the password with a fresh random salt; false when the system
    // gives no random bytes or cannot compute it.
    bool Make(std::string_view sPassword, uint32_t nIterations);
    std::string GetText() const;
    uint32_t GetIterations() const { return m_nIterations; }
    // Whether the password gives this checksum; computed whole and compared
    // in a time that does not depend on where they differ.
    bool Verify(std::string_view sPassword) const;

    // Equality of two byte strings of nSize in a time that depends on nSize
    // only.
    static bool SameBytes(const BYTE* pLeft, const BYTE* pRight, size_t nSize);

  private:
    using CChecksum = std::array<BYTE, CSystemCrypto::SHA256_SIZE>;

    bool Derive(std::string_view sPassword, CChecksum& checksum) const;

    uint32_t m_nIterations = 0;
    std::vector<BYTE> m_Salt;
    CChecksum m_Checksum{};
};
