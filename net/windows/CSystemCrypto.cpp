// CNG's calls: one algorithm provider for each call, closed on return.
#include "net/crypto/CSystemCrypto.h"

#include <bcrypt.h>

#include <climits>

namespace {

bool Succeeded(NTSTATUS nStatus) {
    return nStatus >= 0;
}

class CAlgorithm {
  public:
    CAlgorithm(LPCWSTR pszAlgorithm, ULONG dwFlags) {
        if (!Succeeded(
                BCryptOpenAlgorithmProvider(&m_hAlgorithm, pszAlgorithm, nullptr, dwFlags))) {
            m_hAlgorithm = nullptr;
        }
    }
    ~CAlgorithm() {
        if (m_hAlgorithm != nullptr) {
            BCryptCloseAlgorithmProvider(m_hAlgorithm, 0);
        }
    }
    CAlgorithm(const CAlgorithm&) = delete;
    CAlgorithm& operator=(const CAlgorithm&) = delete;

    BCRYPT_ALG_HANDLE Get() const { return m_hAlgorithm; }

  private:
    BCRYPT_ALG_HANDLE m_hAlgorithm = nullptr;
};

class CHash {
  public:
    CHash(BCRYPT_ALG_HANDLE hAlgorithm, const BYTE* pKey, ULONG nKeySize) {
        if (!Succeeded(BCryptCreateHash(hAlgorithm, &m_hHash, nullptr, 0, const_cast<PUCHAR>(pKey),
                                        nKeySize, 0))) {
            m_hHash = nullptr;
        }
    }
    ~CHash() {
        if (m_hHash != nullptr) {
            BCryptDestroyHash(m_hHash);
        }
    }
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    BCRYPT_HASH_HANDLE Get() const { return m_hHash; }

  private:
    BCRYPT_HASH_HANDLE m_hHash = nullptr;
};

// The calls take mutable buffers that they only read.
PUCHAR Bytes(const void* p) {
    return static_cast<PUCHAR>(const_cast<void*>(p));
}

}  // namespace

bool CSystemCrypto::DerivePbkdf2Sha256(std::string_view sPassword, const BYTE* pSalt,
                                       size_t nSaltSize, uint32_t nIterations, BYTE* pKey,
                                       size_t nKeySize) {
    if (nIterations == 0 || nIterations > MAX_ITERATIONS || sPassword.size() > ULONG_MAX ||
        nSaltSize > ULONG_MAX || nKeySize > ULONG_MAX) {
        return false;
    }
    const CAlgorithm prf(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return prf.Get() != nullptr &&
           Succeeded(BCryptDeriveKeyPBKDF2(prf.Get(), Bytes(sPassword.data()),
                                           static_cast<ULONG>(sPassword.size()), Bytes(pSalt),
                                           static_cast<ULONG>(nSaltSize), nIterations, pKey,
                                           static_cast<ULONG>(nKeySize), 0));
}

bool CSystemCrypto::HmacSha256(const BYTE* pKey, size_t nKeySize, std::string_view sData,
                               BYTE* pMac) {
    if (nKeySize > ULONG_MAX || sData.size() > ULONG_MAX) {
        return false;
    }
    const CAlgorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (hmac.Get() == nullptr) {
        return false;
    }
    const CHash hash(hmac.Get(), pKey, static_cast<ULONG>(nKeySize));
    return hash.Get() != nullptr &&
           Succeeded(BCryptHashData(hash.Get(), Bytes(sData.data()),
                                    static_cast<ULONG>(sData.size()), 0)) &&
           Succeeded(BCryptFinishHash(hash.Get(), pMac, SHA256_SIZE, 0));
}

bool CSystemCrypto::GenerateRandom(BYTE* pBuffer, size_t nSize) {
    return nSize <= ULONG_MAX &&
           Succeeded(BCryptGenRandom(nullptr, pBuffer, static_cast<ULONG>(nSize),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}
