// libcrypto's calls.
#include "net/crypto/CSystemCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

bool CSystemCrypto::DerivePbkdf2Sha256(std::string_view sPassword, const BYTE* pSalt,
                                       size_t nSaltSize, uint32_t nIterations, BYTE* pKey,
                                       size_t nKeySize) {
    if (nIterations == 0 || nIterations > MAX_ITERATIONS || sPassword.size() > INT_MAX ||
        nSaltSize > INT_MAX || nKeySize > INT_MAX) {
        return false;
    }
    return PKCS5_PBKDF2_HMAC(sPassword.data(), static_cast<int>(sPassword.size()), pSalt,
                             static_cast<int>(nSaltSize), static_cast<int>(nIterations),
                             EVP_sha256(), static_cast<int>(nKeySize), pKey) == 1;
}

bool CSystemCrypto::HmacSha256(const BYTE* pKey, size_t nKeySize, std::string_view sData,
                               BYTE* pMac) {
    if (nKeySize > INT_MAX) {
        return false;
    }
    unsigned nMacSize = 0;
    return HMAC(EVP_sha256(), pKey, static_cast<int>(nKeySize),
                reinterpret_cast<const unsigned char*>(sData.data()), sData.size(), pMac,
                &nMacSize) != nullptr &&
           nMacSize == SHA256_SIZE;
}

bool CSystemCrypto::GenerateRandom(BYTE* pBuffer, size_t nSize) {
    return nSize <= INT_MAX && RAND_bytes(pBuffer, static_cast<int>(nSize)) == 1;
}
