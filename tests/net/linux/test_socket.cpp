// The socket wrapper on real loopback connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "test_descriptors.h"
#include "test_socket_pair.h"

namespace {

// Makes the peer's close a reset rather than an orderly close.
void CloseWithReset(CWSocket& socket) {
    // Lingering switched on with a time of zero makes close() drop the connection at once with an
    // RST in place of the usual FIN. The option has to be set before Close, which gives up the
    // handle.
    const linger lingerOption{1, 0};
    setsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    socket.Close();
}

TEST(Socket, NewObjectHoldsNoSocketAndClosingItCallsNothing) {
    CWSocket socket;
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    // An error left over from earlier calls would spoil the check below, so it is cleared before
    // the two closes.
    WSASetLastError(0);
    socket.Close();
    socket.Close();
    EXPECT_EQ(WSAGetLastError(), 0);  // closesocket(-1) would have set EBADF
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

TEST(Socket, CreateGivesCloseOnExecSocketAndCloseReleasesIt) {
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    const SOCKET hSocket = socket.GetHandle();
    ASSERT_NE(hSocket, INVALID_SOCKET);
    EXPECT_TRUE(IsCloseOnExec(hSocket));
    EXPECT_FALSE(IsNonBlocking(hSocket));
    socket.Close();
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    EXPECT_FALSE(IsOpenDescriptor(hSocket));
}

TEST(Socket, DestructorReleasesTheSocket) {
    // Kept outside the inner scope so that the descriptor number can still be looked up once the
    // object is gone.
    SOCKET hSocket;
    {
        CWSocket socket;
        socket.Create(SOCK_STREAM, 0, AF_INET6);
        hSocket = socket.GetHandle();
        ASSERT_TRUE(IsOpenDescriptor(hSocket));
    }
    EXPECT_FALSE(IsOpenDescriptor(hSocket));
}

TEST(Socket, FailedCreateLeavesNoSocketAndCarriesTheCode) {
    CWSocket socket;
    // 12345 is no address family, so the socket cannot be made at all and there is no descriptor
    // to store.
    EXPECT_EQ(CodeOf([&] { socket.Create(SOCK_STREAM, 0, 12345); }), EAFNOSUPPORT);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

TEST(Socket, FailingCallsThrowThePlatformCodeAndKeepTheHandle) {
    CWSocket socket;
    socket.Create(SOCK_STREAM, 0, AF_INET);
    const SOCKET hSocket = socket.GetHandle();
    char byte = 0;
    EXPECT_EQ(CodeOf([&] { socket.Receive(&byte, 1, 0); }), ENOTCONN);
    // On an unconnected stream socket Linux gives ENOTCONN for a receive but EPIPE for a send, so
    // the two directions have different codes.
    EXPECT_EQ(CodeOf([&] { socket.Send(&byte, 1, 0); }), EPIPE);
    sockaddr_in wrongFamily{};
    // The length is right for an IPv4 address, which leaves the family as the one thing for bind
    // to refuse.
    wrongFamily.sin_family = AF_INET6;
    EXPECT_EQ(CodeOf([&] {
                  socket.Bind(reinterpret_cast<const sockaddr*>(&wrongFamily), sizeof wrongFamily);
              }),
              EAFNOSUPPORT);
    EXPECT_EQ(socket.GetHandle(), hSocket);
}

TEST(Socket, SendAndReceiveBothWays) {
    CLoopbackPair pair;
    EXPECT_EQ(pair.m_Client.Send("hello", 5, 0), 5);
    EXPECT_EQ(ReceiveText(pair.m_Server, 16), "hello");
    EXPECT_EQ(pair.m_Server.Send("world!", 6, 0), 6);
    EXPECT_EQ(ReceiveText(pair.m_Client, 16), "world!");
}

TEST(Socket, AcceptReportsThePeerAddressAndGivesCloseOnExecSocket) {
    CWSocket listener, client, server;
    ListenOnLoopback(listener);
    ConnectToLoopback(client, LocalPort(listener.GetHandle()));
    sockaddr_storage peer{};
    // Goes in as the room offered and comes back as the length of the address written: 28 before
    // the call, the 16 bytes of sockaddr_in after it for an IPv4 peer.
    int nLength = 28;
    listener.Accept(server, reinterpret_cast<sockaddr*>(&peer), &nLength);
    EXPECT_EQ(nLength, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(peer.ss_family, AF_INET);
    EXPECT_EQ(PeerAddressText(server.GetHandle()), LocalAddressText(client.GetHandle()));
    EXPECT_TRUE(IsCloseOnExec(server.GetHandle()));
    EXPECT_FALSE(IsNonBlocking(server.GetHandle()));  // the listener blocks too
}

TEST(Socket, AcceptIntoAnOccupiedTargetClosesItsOldSocket) {
    CWSocket listener, client, target;
    ListenOnLoopback(listener);
    ConnectToLoopback(client, LocalPort(listener.GetHandle()));
    target.Create(SOCK_STREAM, 0, AF_INET);
    // The new connection has to be accepted while the old socket is still open. The kernel hands
    // out the lowest free number, so closing first could bring this same number back and both
    // checks below would fail.
    const SOCKET hOld = target.GetHandle();
    sockaddr_storage peer{};
    int nLength = sizeof peer;
    listener.Accept(target, reinterpret_cast<sockaddr*>(&peer), &nLength);
    EXPECT_NE(target.GetHandle(), hOld);
    EXPECT_FALSE(IsOpenDescriptor(hOld));
    EXPECT_EQ(PeerAddressText(target.GetHandle()), LocalAddressText(client.GetHandle()));
}

TEST(Socket, FailedAcceptLeavesTheTargetAsItWas) {
    CWSocket notListening, target;
    notListening.Create(SOCK_STREAM, 0, AF_INET);
    target.Create(SOCK_STREAM, 0, AF_INET);
    const SOCKET hTarget = target.GetHandle();
    sockaddr_storage peer{};
    int nLength = sizeof peer;
    EXPECT_EQ(
        CodeOf([&] { notListening.Accept(target, reinterpret_cast<sockaddr*>(&peer), &nLength); }),
        EINVAL);
    EXPECT_EQ(target.GetHandle(), hTarget);
    EXPECT_TRUE(IsOpenDescriptor(hTarget));
}

TEST(Socket, ReceiveGivesZeroAfterTheOrderlyClose) {
    CLoopbackPair pair;
    pair.m_Client.Send("last", 4, 0);
    // Ends the client's sending side while its descriptor stays open. The FIN queues behind
    // "last", so the server reads the text first and gets zero after it.
    shutdown(pair.m_Client.GetHandle(), SHUT_WR);
    EXPECT_EQ(ReceiveText(pair.m_Server, 16), "last");
    char buffer[16];
    EXPECT_EQ(pair.m_Server.Receive(buffer, sizeof buffer, 0), 0);
    pair.m_Client.Close();
    // The end of the stream is not used up by reading it: a second receive gives zero again, now
    // with the client fully closed.
    EXPECT_EQ(pair.m_Server.Receive(buffer, sizeof buffer, 0), 0);
}

TEST(Socket, ReceiveThrowsTheResetOfThePeer) {
    CLoopbackPair pair;
    CloseWithReset(pair.m_Client);
    char buffer[16];
    // No wait is needed before this call, since a blocking receive returns once the reset arrives.
    EXPECT_EQ(CodeOf([&] { pair.m_Server.Receive(buffer, sizeof buffer, 0); }), WSAECONNRESET);
}

// Restores the previous SIGPIPE disposition on destruction.
struct CSignalDisposition {
    // signal() returns the handler it replaces, so the one call in the initialiser both installs
    // the new handler and saves the old one.
    CSignalDisposition(int nSignal, sighandler_t pfnHandler)
        : m_nSignal(nSignal), m_pfnPrevious(signal(nSignal, pfnHandler)) {}
    ~CSignalDisposition() { signal(m_nSignal, m_pfnPrevious); }

    int m_nSignal;
    sighandler_t m_pfnPrevious;
};

TEST(Socket, SendToAGonePeerThrowsInsteadOfRaisingSigpipe) {
    const CSignalDisposition defaultAction(SIGPIPE, SIG_DFL);  // a signal would end the test
    CLoopbackPair pair;
    CloseWithReset(pair.m_Client);
    ASSERT_TRUE(WaitReadable(pair.m_Server, 5000));  // the reset has arrived
    const int nFirst = CodeOf([&] { pair.m_Server.Send("x", 1, 0); });
    // The first send may pick up the pending reset or find the connection already shut. A pending
    // error is reported once, so the send after it gives EPIPE.
    EXPECT_TRUE(nFirst == WSAECONNRESET || nFirst == EPIPE) << nFirst;
    EXPECT_EQ(CodeOf([&] { pair.m_Server.Send("x", 1, 0); }), EPIPE);
}

}  // namespace
