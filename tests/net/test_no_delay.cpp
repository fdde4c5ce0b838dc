// Nagle's algorithm switched off and on again on a connected TCP socket, as
// the system itself then reports it.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

#include "net/socket/CWSocket.h"
#include "test_socket_pair.h"

namespace {

int NoDelayOf(const CWSocket& socket) {
    // Zero first: Wine writes only the option's first byte.
    int nValue = 0;
    socklen_t nLength = sizeof nValue;
    getsockopt(socket.GetHandle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nValue),
               &nLength);
    return nValue;
}

TEST(Socket, NoDelayIsSwitchedOnAndOff) {
    CLoopbackPair pair;
    ASSERT_TRUE(pair.m_Server.SetNoDelay(true));
    EXPECT_NE(NoDelayOf(pair.m_Server), 0);
    ASSERT_TRUE(pair.m_Server.SetNoDelay(false));
    EXPECT_EQ(NoDelayOf(pair.m_Server), 0);
}

TEST(Socket, NoDelayOfNoSocketFails) {
    CWSocket socket;
    EXPECT_FALSE(socket.SetNoDelay(true));
}

}  // namespace
