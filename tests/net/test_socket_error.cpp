// The socket exception and the function that throws it.
#include <gtest/gtest.h>

#include <exception>

#include "net/Platform.h"
#include "net/socket/CWSocketException.h"

namespace {

// The code carried by the exception, or 0 when nothing is thrown, so a missing throw fails the
// comparisons below.
int ThrownCode(int nCode) {
    try {
        ThrowSocketError(nCode);
    } catch (const CWSocketException& e) {
        return e.m_nErrorCode;
    }
    return 0;
}

TEST(SocketError, ZeroStandsForTheLastSocketError) {
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(ThrownCode(0), WSAECONNRESET);
}

TEST(SocketError, AGivenCodeIsThrownWhateverTheLastError) {
    // A different error is left behind on purpose: falling back to it would give WSAECONNRESET
    // instead of the code passed in.
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(ThrownCode(WSAHOST_NOT_FOUND), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ThrownCode(WSAECONNREFUSED), WSAECONNREFUSED);
}

TEST(SocketError, IsAStandardExceptionAndCopiesItsCode) {
    bool bCaught = false;
    try {
        ThrowSocketError(WSAEWOULDBLOCK);
    } catch (const std::exception& e) {
        bCaught = true;
        // Caught through its base class, the exception must still be the socket one, with the code
        // that the copy then has to carry.
        const auto* pSocketError = dynamic_cast<const CWSocketException*>(&e);
        ASSERT_NE(pSocketError, nullptr);
        const CWSocketException copy(*pSocketError);
        EXPECT_EQ(copy.m_nErrorCode, WSAEWOULDBLOCK);
    }
    EXPECT_TRUE(bCaught);
}

}  // namespace
