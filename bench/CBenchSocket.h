// A blocking stream socket of the load generator: whole sends and receives,
// and every socket failure turned into a CBenchError that names the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket/CWSocket.h"

class CBenchSocket : public CWSocket {
  public:
    // Connects; nStallSeconds bounds the connect and every later transfer.
    void Open(const sockaddr* pAddress, int nLength, unsigned nStallSeconds);
    // Bounds every later transfer of an accepted socket.
    void SetStallTimeout(unsigned nStallSeconds);
    // Offers one connection to 127.0.0.1:nPort, so that a thread blocked in
    // an accept there returns. Failures are ignored.
    static void OfferConnection(unsigned nPort);
    // True once a receive would not block, within nMilliseconds.
    bool WaitReadable(unsigned nMilliseconds) const;

    void SendAll(const void* pData, size_t nLength, const char* pszDoing);
    // Returns 0 once the peer has closed.
    size_t ReceiveSome(void* pBuffer, size_t nLength, const char* pszDoing);
    // Fails when the peer closes first.
    void ReceiveAll(void* pBuffer, size_t nLength, const char* pszDoing);
    void SendCount(uint64_t nCount, const char* pszDoing);
    uint64_t ReceiveCount(const char* pszDoing);
    // The stream's first nCount bytes of the pattern, nPiece at a time.
    void SendPattern(uint64_t nCount, size_t nPiece, const char* pszDoing);
    // Fails unless nCount bytes of the pattern arrive, read into buffer.
    void ReceivePattern(uint64_t nCount, std::vector<uint8_t>& buffer, const char* pszDoing);
    void Shutdown();
};
