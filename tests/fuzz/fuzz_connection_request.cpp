// The first message of a client: a SOCKS 4 request (4a included, with the
// host name read after it) or a SOCKS 5 method selection.
#include <algorithm>
#include <cstring>

#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

bool SameRequest(const CSocksConnectionRequest& left, const CSocksConnectionRequest& right) {
    return left.m_bSocks5 == right.m_bSocks5 && left.m_Socks4Version == right.m_Socks4Version &&
           left.m_Socks4Command == right.m_Socks4Command &&
           left.m_Socks4Port == right.m_Socks4Port &&
           left.m_Socks4Address == right.m_Socks4Address &&
           left.m_sSocks4UserId == right.m_sSocks4UserId && left.m_bSocks4a == right.m_bSocks4a &&
           left.m_sSocks4aHostName == right.m_sSocks4aHostName &&
           left.m_Socks5Version == right.m_Socks5Version &&
           left.m_MethodCount == right.m_MethodCount && left.m_Methods == right.m_Methods;
}

CParseResult Parse(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    return CSocksMessageParser::ParseConnectionRequest(request, p, nCount);
}

CParseResult ParseHostName(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    return CSocksMessageParser::ParseSocks4aHostName(request, p, nCount);
}

// The host name that follows a 4a request ends at its own zero byte, at most
// MAX_DOMAIN_NAME_LENGTH bytes after its start; without one there, it is
// malformed once its read's buffer is full, and needs more before.
void CheckSocks4aHostName(const CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    // What the read of the name gathers at most: the bytes after the request.
    const int nName = std::min(nCount, SOCKS4A_HOST_NAME_BUFFER);
    CSocksConnectionRequest named = request;
    const CParseResult result = ParseHostName(named, p, nName);
    CheckFraming(p, nName, ParseHostName, SameRequest, request, result, named);
    const BYTE* pZero = std::find(p, p + nName, BYTE{0});
    if (pZero == p + nName) {
        FUZZ_CHECK(result.m_State == (nName == SOCKS4A_HOST_NAME_BUFFER ? CParseResult::MALFORMED
                                                                        : CParseResult::NEED_MORE));
        FUZZ_CHECK(SameRequest(named, request));
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE);
    FUZZ_CHECK(named.m_bSocks4a);
    FUZZ_CHECK(named.m_sSocks4aHostName.size() <= MAX_DOMAIN_NAME_LENGTH);
    FUZZ_CHECK(result.m_nConsumed == static_cast<int>(named.m_sSocks4aHostName.size()) + 1);
    FUZZ_CHECK(std::memcmp(named.m_sSocks4aHostName.data(), p, result.m_nConsumed - 1) == 0);
}

// The request ends at the first zero byte after the header: the user id is
// the bytes before it, and a 4a host name after it is left unread.
void CheckSocks4(const CSocksConnectionRequest& request, const BYTE* p, int nCount,
                 const CParseResult& result) {
    FUZZ_CHECK(!request.m_bSocks5);
    const BYTE* pUserId = p + SOCKS4_USERID_OFFSET;
    const BYTE* pZero =
        nCount > SOCKS4_USERID_OFFSET ? std::find(pUserId, p + nCount, BYTE{0}) : p + nCount;
    if (pZero == p + nCount) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE);
    const int nUserId = static_cast<int>(request.m_sSocks4UserId.size());
    FUZZ_CHECK(result.m_nConsumed == SOCKS4_USERID_OFFSET + nUserId + 1);
    FUZZ_CHECK(result.m_nConsumed == static_cast<int>(pZero - p) + 1);
    FUZZ_CHECK(std::memcmp(request.m_sSocks4UserId.data(), pUserId, nUserId) == 0);
    FUZZ_CHECK(request.m_Socks4Version == SOCKS4_VERSION && request.m_Socks4Command == p[1]);
    FUZZ_CHECK(request.m_Socks4Port == ((p[2] << 8) | p[3]));
    FUZZ_CHECK(std::memcmp(request.m_Socks4Address.data(), p + SOCKS4_ADDRESS_OFFSET,
                           SOCKS4_ADDRESS_LENGTH) == 0);
}

// Complete at exactly 2 + NMETHODS bytes, the methods in the client's order.
void CheckMethodSelection(const CSocksConnectionRequest& request, const BYTE* p, int nCount,
                          const CParseResult& result) {
    FUZZ_CHECK(request.m_bSocks5 && request.m_Socks5Version == SOCKS5_VERSION);
    if (nCount < METHOD_SELECTION_HEADER_LENGTH || nCount < METHOD_SELECTION_HEADER_LENGTH + p[1]) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE);
    FUZZ_CHECK(request.m_MethodCount == p[1]);
    FUZZ_CHECK(result.m_nConsumed == METHOD_SELECTION_HEADER_LENGTH + request.m_MethodCount);
    FUZZ_CHECK(std::memcmp(request.m_Methods.data(), p + METHOD_SELECTION_HEADER_LENGTH,
                           request.m_MethodCount) == 0);
}

// Left over as if by an earlier message, so that a field the parser should
// set and does not shows.
CSocksConnectionRequest Stale() {
    CSocksConnectionRequest request;
    request.m_sSocks4UserId = "stale";
    request.m_Methods.fill(0xAA);
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The read never gathers more than its buffer holds; the name's read
    // starts from what the first one left.
    const int nCount = static_cast<int>(std::min<size_t>(nSize, CONNECTION_REQUEST_BUFFER));
    CSocksConnectionRequest request = Stale();
    const CParseResult result = Parse(request, pData, nCount);
    CheckFraming(pData, nCount, Parse, SameRequest, Stale(), result, request);
    FUZZ_CHECK(result.m_State != CParseResult::MALFORMED);
    if (nCount == 0) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
    } else if (pData[0] == SOCKS4_VERSION) {
        CheckSocks4(request, pData, nCount, result);
        if (result.m_State == CParseResult::COMPLETE &&
            CSocksMessageParser::IsSocks4aAddress(request)) {
            FUZZ_CHECK(!request.m_bSocks4a);
            CheckSocks4aHostName(request, pData + result.m_nConsumed,
                                 static_cast<int>(nSize) - result.m_nConsumed);
        }
    } else if (pData[0] == SOCKS5_VERSION) {
        CheckMethodSelection(request, pData, nCount, result);
    } else {
        // Only the read's time-out ends a message of another protocol.
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        FUZZ_CHECK(SameRequest(request, Stale()));
    }
    return 0;
}
