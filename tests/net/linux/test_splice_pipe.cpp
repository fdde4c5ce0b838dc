// Moving relay pieces from socket to socket through a kernel pipe.
#include <gtest/gtest.h>

#include <string>

#include "net/event/CSplicePipe.h"
#include "net/socket/CWSocketException.h"
#include "net/sync/CEvent.h"
#include "test_socket_pair.h"

namespace {

// Two loopback connections: data written to m_In.m_Client is spliced from
// m_In.m_Server to m_Out.m_Client and read at m_Out.m_Server.
struct CSpliceFixture : ::testing::Test {
    CLoopbackPair m_In;
    CLoopbackPair m_Out;
    CSplicePipe m_Pipe{65536};
};

// A stream may deliver the data in several parts, so it reads until nLength bytes are there. If
// the peer closes early, the shorter text is returned and the caller's comparison fails.
std::string ReceiveAll(CWSocket& socket, size_t nLength) {
    std::string text;
    char buffer[4096];
    while (text.size() < nLength) {
        const int n = socket.Receive(buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TEST_F(CSpliceFixture, FillTakesAtMostOnePieceAndDrainDeliversItInOrder) {
    ASSERT_TRUE(m_Pipe.IsValid());
    const std::string data(3000, 'x');
    m_In.m_Client.Send(data.data(), static_cast<int>(data.size()), 0);
    CEvent event;
    WSAEventSelect(m_In.m_Server.GetHandle(), event, FD_READ);  // non-blocking source
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    int nMoved = 0;
    // 3000 bytes in pieces of at most 1024 take three rounds or more, such as 1024, 1024 and 952.
    // The limit of 100 ends the loop if data stops coming.
    for (int i = 0; i < 100 && nMoved < 3000; ++i) {
        const int n = m_Pipe.Fill(m_In.m_Server.GetHandle(), 1024);
        if (n == CSplicePipe::WOULD_BLOCK) {
            WaitForSingleObject(event, 5000);
            continue;
        }
        ASSERT_LE(n, 1024);
        nMoved += n;
        // Zero means that nothing is left in the pipe. Emptying it before the next Fill keeps the
        // pieces in order.
        EXPECT_EQ(m_Pipe.Drain(m_Out.m_Client.GetHandle()), 0);
    }
    EXPECT_EQ(ReceiveAll(m_Out.m_Server, data.size()), data);
}

// A piece larger than one part of a Drain still goes on whole while the
// destination has room: the relay waits for room only when Drain leaves some.
TEST(CSplicePipeTest, ALargePieceDrainsWholeAndInOrder) {
    CLoopbackPair in;
    CLoopbackPair out;
    const int nRoom = 1024 * 1024;  // both sends fit whatever their readers do
    for (CWSocket* pSocket : {&in.m_Client, &out.m_Client}) {
        setsockopt(pSocket->GetHandle(), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&nRoom), sizeof nRoom);
    }
    CSplicePipe pipe(256 * 1024);
    ASSERT_TRUE(pipe.IsValid());
    std::string data(96 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 % 251);
    }
    in.m_Client.Send(data.data(), static_cast<int>(data.size()), 0);
    CEvent event;
    WSAEventSelect(in.m_Server.GetHandle(), event, FD_READ);  // non-blocking source
    int nMoved = 0;
    for (int i = 0; i < 1000 && nMoved < static_cast<int>(data.size()); ++i) {
        const int n = pipe.Fill(in.m_Server.GetHandle(), 256 * 1024);
        if (n == CSplicePipe::WOULD_BLOCK) {
            ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
            continue;
        }
        ASSERT_GT(n, 0);
        nMoved += n;
    }
    ASSERT_EQ(nMoved, static_cast<int>(data.size()));
    EXPECT_EQ(pipe.Drain(out.m_Client.GetHandle()), 0);
    EXPECT_EQ(ReceiveAll(out.m_Server, data.size()), data);
}

TEST_F(CSpliceFixture, EndOfStreamAndNothingWaiting) {
    CEvent event;
    WSAEventSelect(m_In.m_Server.GetHandle(), event, FD_READ | FD_CLOSE);
    // The source must not block here, or Fill would wait for data that is never sent. WOULD_BLOCK
    // is distinct from 0, which stands for the end of the stream below.
    EXPECT_EQ(m_Pipe.Fill(m_In.m_Server.GetHandle(), 1024), CSplicePipe::WOULD_BLOCK);
    m_In.m_Client.Close();
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m_Pipe.Fill(m_In.m_Server.GetHandle(), 1024), 0);
}

TEST_F(CSpliceFixture, DrainToAClosedPeerThrows) {
    m_In.m_Client.Send("abc", 3, 0);
    // This source was left blocking, so Fill waits until the three bytes arrive.
    ASSERT_EQ(m_Pipe.Fill(m_In.m_Server.GetHandle(), 1024), 3);
    m_Out.m_Server.Close();
    int nCode = 0;
    for (int i = 0; i < 50 && nCode == 0; ++i) {  // the first send may still be taken
        try {
            m_Pipe.Drain(m_Out.m_Client.GetHandle());
            // Refills the pipe for the next round, since a Drain with nothing to send would not
            // meet the closed peer.
            m_In.m_Client.Send("abc", 3, 0);
            m_Pipe.Fill(m_In.m_Server.GetHandle(), 1024);
        } catch (const CWSocketException& e) {
            nCode = e.m_nErrorCode;
        }
    }
    // Which code appears depends on whether the send meets the pending reset or a connection
    // already closed for sending.
    EXPECT_TRUE(nCode == EPIPE || nCode == WSAECONNRESET) << nCode;
}

}  // namespace
