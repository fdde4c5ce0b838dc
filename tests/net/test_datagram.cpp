// Datagram sockets as the UDP relay uses them: receive and send with the
// peer's address, event selection of FD_READ, and Win32's codes for a cut
// datagram, an empty socket and a destination that must not be sent to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/socket/CWSocket.h"
#include "net/sync/CEvent.h"
#include "test_socket_pair.h"

namespace {

// A wait of QUIET_MS is expected to time out and so costs its full length every time. ARRIVAL_MS
// is only an upper bound, and a wait that succeeds ends sooner.
constexpr DWORD QUIET_MS = 200;
constexpr DWORD ARRIVAL_MS = 5000;

// A datagram socket bound to the loopback address of nFamily, port chosen by
// the system; its address is kept for sends to it.
class CBoundDatagram {
  public:
    explicit CBoundDatagram(int nFamily = AF_INET) {
        // Zeroing leaves the port at 0, which makes the Bind below let the system choose one.
        m_Address = {};
        if (nFamily == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(m_Address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            m_nLength = sizeof(sockaddr_in6);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(m_Address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_nLength = sizeof(sockaddr_in);
        }
        m_Socket.Create(SOCK_DGRAM, 0, nFamily);
        m_Socket.Bind(Address(), m_nLength);
        // getsockname reads this as the room available and writes back the length used. It
        // replaces the port 0 in m_Address with the chosen one, without which SendTo would have no
        // port to aim at.
        socklen_t nLength = sizeof m_Address;
        getsockname(m_Socket.GetHandle(), reinterpret_cast<sockaddr*>(&m_Address), &nLength);
    }

    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&m_Address); }
    int Length() const { return m_nLength; }
    // A datagram goes out whole or not at all, so the count must equal the size. For an empty
    // string that is 0, which is a success.
    void SendTo(const CBoundDatagram& to, const std::string& sData) {
        EXPECT_EQ(m_Socket.SendTo(sData.data(), static_cast<int>(sData.size()), to.Address(),
                                  to.Length()),
                  static_cast<int>(sData.size()));
    }
    // One datagram as text; the source's port in pFromPort.
    std::string Receive(int nRoom = 65535, unsigned* pFromPort = nullptr) {
        std::string text(static_cast<size_t>(nRoom), '\0');
        sockaddr_storage from{};
        int nFrom = sizeof from;
        const int n =
            m_Socket.ReceiveFrom(text.data(), nRoom, reinterpret_cast<sockaddr*>(&from), &nFrom);
        // Also shows that the source address was filled in, since from starts out zeroed.
        EXPECT_EQ(from.ss_family, m_Address.ss_family);
        // The IPv4 view serves IPv6 sources too, as the port has the same offset in both
        // structures.
        if (pFromPort != nullptr) {
            *pFromPort = ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
        }
        // An empty datagram gives n = 0 and so an empty string, not an end of stream.
        text.resize(static_cast<size_t>(n));
        return text;
    }

    CWSocket m_Socket;

  private:
    sockaddr_storage m_Address;
    int m_nLength;
};

// Reading the events also clears the socket's record of them and resets hEvent, so that a later
// wait answers only to a new notification.
long TakeEvents(CWSocket& socket, HANDLE hEvent) {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(socket.GetHandle(), hEvent, &events), 0);
    return events.lNetworkEvents;
}

class Datagram : public testing::Test {
  protected:
    // Besides tying FD_READ to m_Event, the selection makes the receiver non-blocking. Tests that
    // do not call this have a blocking receiver and use WaitReadable first, so that a lost
    // datagram cannot hang them.
    void SelectRead() {
        ASSERT_EQ(WSAEventSelect(m_Receiver.m_Socket.GetHandle(), m_Event, FD_READ), 0);
    }
    DWORD Wait(DWORD dwMilliseconds) { return WaitForSingleObject(m_Event, dwMilliseconds); }

    CBoundDatagram m_Sender;
    CBoundDatagram m_Receiver;
    CEvent m_Event;
};

TEST_F(Datagram, ArrivesWholeWithItsSource) {
    m_Sender.SendTo(m_Receiver, "first");
    // Both are sent before anything is read, so the receives below also show that datagrams are
    // not joined as stream data may be.
    m_Sender.SendTo(m_Receiver, "second");
    ASSERT_TRUE(WaitReadable(m_Receiver.m_Socket, ARRIVAL_MS));
    unsigned nFrom = 0;
    EXPECT_EQ(m_Receiver.Receive(65535, &nFrom), "first");
    EXPECT_EQ(nFrom, LocalPort(m_Sender.m_Socket.GetHandle()));
    EXPECT_EQ(m_Receiver.Receive(), "second");
}

TEST_F(Datagram, OnIPv6Loopback) {
    // These two take the place of the fixture's pair, which is bound to IPv4.
    CBoundDatagram sender(AF_INET6), receiver(AF_INET6);
    sender.SendTo(receiver, "over ::1");
    ASSERT_TRUE(WaitReadable(receiver.m_Socket, ARRIVAL_MS));
    unsigned nFrom = 0;
    EXPECT_EQ(receiver.Receive(65535, &nFrom), "over ::1");
    EXPECT_EQ(nFrom, LocalPort(sender.m_Socket.GetHandle()));
}

// The largest a relay meets: far above any stream segment, below the
// protocol's limit of 65,507 bytes over IPv4.
TEST_F(Datagram, SixtyThousandBytesArriveInOneReceive) {
    std::string sLarge(60000, '\0');
    for (size_t i = 0; i < sLarge.size(); ++i) {
        // The values run through all 256 bytes before repeating, so a shifted or missing stretch
        // shows unless it is a multiple of 256 long. Byte 0 is 3, byte 1 is 10, and byte 37 wraps
        // from 262 to 6.
        sLarge[i] = static_cast<char>(i * 7 + 3);
    }
    m_Sender.SendTo(m_Receiver, sLarge);
    ASSERT_TRUE(WaitReadable(m_Receiver.m_Socket, ARRIVAL_MS));
    EXPECT_EQ(m_Receiver.Receive(), sLarge);
}

TEST_F(Datagram, AboveTheProtocolsLargestFailsWithMessageSize) {
    const std::vector<char> huge(70000, 'h');
    EXPECT_EQ(CodeOf([&] {
                  m_Sender.m_Socket.SendTo(huge.data(), static_cast<int>(huge.size()),
                                           m_Receiver.Address(), m_Receiver.Length());
              }),
              WSAEMSGSIZE);
}

TEST_F(Datagram, ALongerOneThanTheBufferFillsItAndFailsWithMessageSize) {
    m_Sender.SendTo(m_Receiver, "0123456789");
    m_Sender.SendTo(m_Receiver, "next");
    ASSERT_TRUE(WaitReadable(m_Receiver.m_Socket, ARRIVAL_MS));
    char buffer[4] = {};
    sockaddr_storage from{};
    int nFrom = sizeof from;
    EXPECT_EQ(CodeOf([&] {
                  m_Receiver.m_Socket.ReceiveFrom(buffer, sizeof buffer,
                                                  reinterpret_cast<sockaddr*>(&from), &nFrom);
              }),
              WSAEMSGSIZE);
    // The failure still delivers the start of the datagram: four of its ten bytes fill the buffer.
    EXPECT_EQ(std::string(buffer, sizeof buffer), "0123");
    EXPECT_EQ(m_Receiver.Receive(), "next");  // the rest of the first is gone
}

// Windows refuses these itself; elsewhere 0.0.0.0 would reach this machine.
TEST_F(Datagram, UnspecifiedDestinationsFailBeforeAnyPacket) {
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    // The port is the receiver's real one, so a packet let through to this machine would arrive
    // there and be noticed below.
    any4.sin_port = htons(LocalPort(m_Receiver.m_Socket.GetHandle()));
    sockaddr_in zeroNet = any4;
    zeroNet.sin_addr.s_addr = htonl(0x00010203);
    for (const sockaddr_in& to : {any4, zeroNet}) {
        EXPECT_EQ(CodeOf([&] {
                      m_Sender.m_Socket.SendTo("x", 1, reinterpret_cast<const sockaddr*>(&to),
                                               sizeof to);
                  }),
                  WSAEADDRNOTAVAIL);
    }
    // Selecting after the sends is enough, because FD_READ is raised at once for a datagram that
    // already waits.
    SelectRead();
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

TEST_F(Datagram, ReadIsRaisedOnceAndAgainAfterEachReceiveWhileDatagramsWait) {
    SelectRead();
    char byte;
    sockaddr_storage from{};
    int nFrom = sizeof from;
    EXPECT_EQ(CodeOf([&] {
                  m_Receiver.m_Socket.ReceiveFrom(&byte, 1, reinterpret_cast<sockaddr*>(&from),
                                                  &nFrom);
              }),
              WSAEWOULDBLOCK);  // the selection made it non-blocking
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    m_Sender.SendTo(m_Receiver, "one");
    m_Sender.SendTo(m_Receiver, "two");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Receiver.m_Socket, m_Event), FD_READ);
    // The second datagram is waiting all this time. Only a receive arms FD_READ again, so a reader
    // that takes the event and does not receive would hear nothing more.
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // not again before a receive
    EXPECT_EQ(m_Receiver.Receive(), "one");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);  // one is left
    EXPECT_EQ(TakeEvents(m_Receiver.m_Socket, m_Event), FD_READ);
    EXPECT_EQ(m_Receiver.Receive(), "two");
    // The last receive emptied the queue, so it arms the event without raising it. The next
    // datagram then does.
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    m_Sender.SendTo(m_Receiver, "three");
    EXPECT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
}

TEST_F(Datagram, AnEmptyDatagramIsOneToo) {
    SelectRead();
    m_Sender.SendTo(m_Receiver, "");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Receiver.m_Socket, m_Event), FD_READ);
    EXPECT_EQ(m_Receiver.Receive(), "");
    // The empty datagram was really taken from the queue; had it stayed, the receive would have
    // raised FD_READ again.
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

// A relay sends to ports where nothing listens; the answer "port
// unreachable" must not fail the receive of the next real datagram.
TEST_F(Datagram, ASendToAClosedPortDoesNotFailLaterReceives) {
    unsigned nClosed = 0;
    {
        // Binding and closing a socket yields a port number at which nothing listens any longer.
        CBoundDatagram gone;
        nClosed = LocalPort(gone.m_Socket.GetHandle());
    }
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed.sin_port = htons(static_cast<uint16_t>(nClosed));
    SelectRead();
    for (int i = 0; i < 3; ++i) {
        // The receiver itself sends these, because the "port unreachable" answers come back to the
        // socket that sent the datagram, and that is the one whose next receive must not fail.
        m_Receiver.m_Socket.SendTo("lost", 4, reinterpret_cast<const sockaddr*>(&closed),
                                   sizeof closed);
    }
    m_Sender.SendTo(m_Receiver, "real");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    TakeEvents(m_Receiver.m_Socket, m_Event);
    EXPECT_EQ(m_Receiver.Receive(), "real");
}

}  // namespace
