// The system's cryptography: PBKDF2-HMAC-SHA256, HMAC-SHA256 and random
// bytes. Each backend calls its system's library (libcrypto on Linux, CNG's
// bcrypt on Windows); every call answers false when the library fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/Platform.h"

class CSystemCrypto {
  public:
    static constexpr size_t SHA256_SIZE = 32;
    // The most iterations either library takes.
    static constexpr uint32_t MAX_ITERATIONS = 0x7FFFFFFF;

    // nKeySize bytes derived from the password and the salt (RFC 8018's
    // PBKDF2 with HMAC-SHA256) into pKey; nIterations from 1 to
    // MAX_ITERATIONS.
    static bool DerivePbkdf2Sha256(std::string_view sPassword, const BYTE* pSalt, size_t nSaltSize,
                                   uint32_t nIterations, BYTE* pKey, size_t nKeySize);
    // HMAC-SHA256 of the data under the key: SHA256_SIZE bytes into pMac.
    static bool HmacSha256(const BYTE* pKey, size_t nKeySize, std::string_view sData, BYTE* pMac);
    // nSize bytes from the system's generator for keys and salts.
    static bool GenerateRandom(BYTE* pBuffer, size_t nSize);
};
