// The user name / password request: VER, ULEN, UNAME, PLEN, PASSWD.
#include <algorithm>
#include <string>

#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

bool SameCredentials(const CSocksCredentials& left, const CSocksCredentials& right) {
    return left.m_sUsername == right.m_sUsername && left.m_sPassword == right.m_sPassword;
}

CParseResult Parse(CSocksCredentials& credentials, const BYTE* p, int nCount) {
    return CSocksMessageParser::ParseUserAuthentication(credentials, p, nCount);
}

// A credential is every byte its length covers, zero bytes included.
void CheckText(const std::string& sText, const BYTE* p, int nLength) {
    FUZZ_CHECK(sText == std::string(reinterpret_cast<const char*>(p), nLength));
}

// Each length is looked at once the bytes before it are in: a zero length or
// a version other than 1 is malformed right there, a message short of what
// its lengths say needs more.
void CheckCredentials(const CSocksCredentials& credentials, const BYTE* p, int nCount,
                      const CParseResult& result) {
    if (nCount == 0) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    if (p[0] != USER_AUTHENTICATION_VERSION ||
        (nCount >= USER_AUTHENTICATION_USERNAME_OFFSET && p[1] == 0)) {
        FUZZ_CHECK(result.m_State == CParseResult::MALFORMED);
        return;
    }
    const int nPasswordLengthAt = nCount < USER_AUTHENTICATION_USERNAME_OFFSET
                                      ? nCount
                                      : USER_AUTHENTICATION_USERNAME_OFFSET + p[1];
    if (nCount <= nPasswordLengthAt) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    const int nUserLength = p[1];
    const int nPasswordLength = p[nPasswordLengthAt];
    CheckText(credentials.m_sUsername, p + USER_AUTHENTICATION_USERNAME_OFFSET, nUserLength);
    if (nPasswordLength == 0) {
        FUZZ_CHECK(result.m_State == CParseResult::MALFORMED);
        return;
    }
    const int nMessage = nPasswordLengthAt + USER_AUTHENTICATION_LENGTH_SIZE + nPasswordLength;
    if (nCount < nMessage) {
        FUZZ_CHECK(result.m_State == CParseResult::NEED_MORE);
        return;
    }
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE && result.m_nConsumed == nMessage);
    CheckText(credentials.m_sPassword, p + nPasswordLengthAt + USER_AUTHENTICATION_LENGTH_SIZE,
              nPasswordLength);
}

// Left over as if by an earlier message, so that a credential the parser
// should set and does not shows.
CSocksCredentials Stale() {
    return CSocksCredentials{"stale user", "stale password"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The read never gathers more than its buffer holds.
    const int nCount = static_cast<int>(std::min<size_t>(nSize, USER_AUTHENTICATION_BUFFER));
    CSocksCredentials credentials = Stale();
    const CParseResult result = Parse(credentials, pData, nCount);
    CheckFraming(pData, nCount, Parse, SameCredentials, Stale(), result, credentials);
    CheckCredentials(credentials, pData, nCount, result);
    return 0;
}
