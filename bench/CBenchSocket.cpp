#include "bench/CBenchSocket.h"

#include <algorithm>
#include <climits>
#include <string>

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"
#include "bench/CPattern.h"
#include "net/socket/CWSocketException.h"

namespace {

constexpr size_t COUNT_SIZE = 8;

// The wrapper's calls take an int length. A longer request is cut to INT_MAX, and the loops in
// SendAll and ReceiveAll move the rest in further rounds.
int Clamp(size_t nLength) {
    return nLength > INT_MAX ? INT_MAX : static_cast<int>(nLength);
}

std::string Progress(uint64_t nDone, uint64_t nCount) {
    return std::to_string(nDone) + " of " + std::to_string(nCount) + " bytes";
}

}  // namespace

void CBenchSocket::Open(const sockaddr* pAddress, int nLength, unsigned nStallSeconds) {
    try {
        Create(SOCK_STREAM, 0, pAddress->sa_family);
        // Set before connecting, because on Linux the send time-out also bounds the connect.
        CBenchPlatform::SetStallTimeout(m_hSocket, nStallSeconds);
        Connect(pAddress, nLength);
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, "connecting");
    }
}

void CBenchSocket::SetStallTimeout(unsigned nStallSeconds) {
    try {
        CBenchPlatform::SetStallTimeout(m_hSocket, nStallSeconds);
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, "accepting");
    }
}

void CBenchSocket::OfferConnection(unsigned nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        // The socket lives only inside this block, as the connection itself is all that the
        // accepting thread needs.
        CWSocket socket;
        socket.Create(SOCK_STREAM, 0, AF_INET);
        socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } catch (const CWSocketException&) {
    }
}

bool CBenchSocket::WaitReadable(unsigned nMilliseconds) const {
    return CBenchPlatform::WaitReadable(m_hSocket, nMilliseconds);
}

void CBenchSocket::SendAll(const void* pData, size_t nLength, const char* pszDoing) {
    const auto* pBytes = static_cast<const uint8_t*>(pData);
    try {
        while (nLength > 0) {
            // A send may take fewer bytes than offered, so pointer and length move on by what was
            // taken. The time-out applies to each call, so a slow transfer that keeps moving is
            // not a stall.
            const int nSent = Send(pBytes, Clamp(nLength), 0);
            pBytes += nSent;
            nLength -= static_cast<size_t>(nSent);
        }
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, pszDoing);
    }
}

size_t CBenchSocket::ReceiveSome(void* pBuffer, size_t nLength, const char* pszDoing) {
    try {
        return static_cast<size_t>(Receive(pBuffer, Clamp(nLength), 0));
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, pszDoing);
    }
}

void CBenchSocket::ReceiveAll(void* pBuffer, size_t nLength, const char* pszDoing) {
    auto* pBytes = static_cast<uint8_t*>(pBuffer);
    while (nLength > 0) {
        const size_t nReceived = ReceiveSome(pBytes, nLength, pszDoing);
        // A close in the middle is an error but not a stall. A request for 0 bytes returns without
        // touching the socket.
        if (nReceived == 0) {
            throw CBenchError(std::string(pszDoing) + ": closed by the peer", false);
        }
        pBytes += nReceived;
        nLength -= nReceived;
    }
}

void CBenchSocket::SendCount(uint64_t nCount, const char* pszDoing) {
    uint8_t bytes[COUNT_SIZE];
    for (size_t i = 0; i < COUNT_SIZE; ++i) {
        // Lowest byte first, whatever the machine's own order: 1 GiB (0x40000000) goes out as 00
        // 00 00 40 00 00 00 00.
        bytes[i] = static_cast<uint8_t>(nCount >> (8 * i));
    }
    SendAll(bytes, sizeof bytes, pszDoing);
}

uint64_t CBenchSocket::ReceiveCount(const char* pszDoing) {
    uint8_t bytes[COUNT_SIZE];
    ReceiveAll(bytes, sizeof bytes, pszDoing);
    uint64_t nCount = 0;
    for (size_t i = 0; i < COUNT_SIZE; ++i) {
        // Widened before the shift, since a byte would otherwise be promoted to int, which is too
        // narrow for shifts of 32 and more.
        nCount |= uint64_t{bytes[i]} << (8 * i);
    }
    return nCount;
}

void CBenchSocket::SendPattern(uint64_t nCount, size_t nPiece, const char* pszDoing) {
    const CPattern& pattern = CPattern::Instance();
    for (uint64_t nOffset = 0; nOffset < nCount;) {
        const uint64_t nLength = std::min<uint64_t>(nPiece, nCount - nOffset);
        try {
            SendAll(pattern.At(nOffset), static_cast<size_t>(nLength), pszDoing);
        } catch (const CBenchError& e) {
            throw CBenchError(std::string(e.what()) + " after " + Progress(nOffset, nCount),
                              e.m_bStall);
        }
        nOffset += nLength;
    }
}

void CBenchSocket::ReceivePattern(uint64_t nCount, std::vector<uint8_t>& buffer,
                                  const char* pszDoing) {
    const CPattern& pattern = CPattern::Instance();
    for (uint64_t nOffset = 0; nOffset < nCount;) {
        const size_t nWanted =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), nCount - nOffset));
        size_t nReceived = 0;
        try {
            nReceived = ReceiveSome(buffer.data(), nWanted, pszDoing);
        } catch (const CBenchError& e) {
            throw CBenchError(std::string(e.what()) + " after " + Progress(nOffset, nCount),
                              e.m_bStall);
        }
        if (nReceived == 0) {
            throw CBenchError(std::string(pszDoing) + ": closed after " + Progress(nOffset, nCount),
                              false);
        }
        if (!pattern.Matches(nOffset, buffer.data(), nReceived)) {
            throw CBenchError(
                std::string(pszDoing) + ": wrong bytes at offset " + std::to_string(nOffset),
                false);
        }
        nOffset += nReceived;
    }
}

void CBenchSocket::Shutdown() {
    // A socket that was not created or is already closed is left alone.
    if (m_hSocket != INVALID_SOCKET) {
        CBenchPlatform::Shutdown(m_hSocket);
    }
}
