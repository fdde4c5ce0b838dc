#include <gtest/gtest.h>

#include <thread>

#include "net/socket/CWSocketException.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"
#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/SocksWire.h"
#include "socks/worker/CSocksSocket.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

// For reads that should succeed. It has to outlast the delays of the sending threads, the longest
// being 12 bytes at 20 ms each, about 240 ms.
constexpr DWORD READ_TIMEOUT = 2000;
// For waits that are meant to run out, so a test using it lasts at least about this long.
constexpr DWORD SHORT_TIMEOUT = 300;

// The socket's reads of each message, as a session asks for them.
bool ReadFirstMessage(CSocksSocket& socket, CSocksConnectionRequest& request) {
    BYTE buffer[CONNECTION_REQUEST_BUFFER];
    return socket.ReadMessage(buffer, sizeof(buffer), true, [&request](const BYTE* p, int n) {
        return CSocksMessageParser::ParseConnectionRequest(request, p, n);
    });
}

bool ReadDetails(CSocksSocket& socket, CSocks5RequestDetails& details) {
    BYTE buffer[REQUEST_DETAILS_BUFFER];
    return socket.ReadMessage(buffer, sizeof(buffer), false, [&details](const BYTE* p, int n) {
        return CSocksMessageParser::ParseRequestDetails(details, p, n);
    });
}

bool ReadLogin(CSocksSocket& socket, CSocksCredentials& credentials) {
    BYTE buffer[USER_AUTHENTICATION_BUFFER];
    return socket.ReadMessage(buffer, sizeof(buffer), false, [&credentials](const BYTE* p, int n) {
        return CSocksMessageParser::ParseUserAuthentication(credentials, p, n);
    });
}

class SocksSocketTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a connected
    // pair and a working timer.
    void SetUp() override {
        MakeLoopbackPair(m_Socket, m_Peer);
        ASSERT_TRUE(m_Timer.Create(true, nullptr, nullptr));
        // Ties the socket's network events to m_SocketEvent. The reads wake up through it, which
        // is why a test can fake a wake-up by setting it.
        ASSERT_NE(m_Socket.SelectEvents(m_SocketEvent), SOCKET_ERROR);
    }

    bool ReadConnectionRequest(DWORD dwTimeout = READ_TIMEOUT) {
        m_Socket.SetReadWaits(dwTimeout, m_Timer, m_StopEvent);
        return ReadFirstMessage(m_Socket, m_Request);
    }
    bool ReadRequestDetails(DWORD dwTimeout = READ_TIMEOUT) {
        m_Socket.SetReadWaits(dwTimeout, m_Timer, m_StopEvent);
        return ReadDetails(m_Socket, m_Details);
    }
    bool ReadUserAuthentication(DWORD dwTimeout = READ_TIMEOUT) {
        m_Socket.SetReadWaits(dwTimeout, m_Timer, m_StopEvent);
        return ReadLogin(m_Socket, m_Credentials);
    }
    // Waits until the served end has the bytes, so a read finds them there.
    void SendAndLand(const Bytes& data) {
        ASSERT_TRUE(m_Peer.Send(data));
        int nWaiting = 0;
        const CStopwatch watch;
        while (nWaiting < static_cast<int>(data.size()) && watch.ElapsedMs() < 5000) {
            pollfd entry{m_Socket.GetHandle(), POLLIN, 0};
            poll(&entry, 1, 50);
            ioctl(m_Socket.GetHandle(), FIONREAD, &nWaiting);
        }
    }

    CSocksSocket m_Socket;
    CTestPeer m_Peer;
    CWaitableTimer m_Timer;
    CEvent m_StopEvent;
    CEvent m_SocketEvent;
    CSocksConnectionRequest m_Request;
    CSocks5RequestDetails m_Details;
    CSocksCredentials m_Credentials;
};

Bytes IPv4AddressOf(const CSocks5RequestDetails& details) {
    // m_Address has room for the 16 bytes of an IPv6 address; with IPv4 only the first four belong
    // to the address.
    return Bytes(details.m_Address.begin(), details.m_Address.begin() + IPV4_ADDRESS_LENGTH);
}

const Bytes SOCKS4_REQUEST = {4, 1, 0x1F, 0x90, 192, 0, 2, 10, 'b', 'o', 'b', 0};

TEST_F(SocksSocketTest, Socks4RequestSentByteByByteEndsAtTheUserIdZero) {
    std::thread sender([this] {
        // Each byte comes in a send of its own, so the read has to keep what it has over many
        // wake-ups and test for the end again each time.
        for (const uint8_t b : SOCKS4_REQUEST) {
            m_Peer.Send({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool bRead = ReadConnectionRequest();
    // The join comes before the first ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    sender.join();
    ASSERT_TRUE(bRead);
    EXPECT_FALSE(m_Request.m_bSocks5);
    EXPECT_EQ(m_Request.m_Socks4Version, 4);
    EXPECT_EQ(m_Request.m_Socks4Command, 1);
    EXPECT_EQ(m_Request.m_Socks4Port, 8080);
    EXPECT_EQ(m_Request.m_Socks4Address, (std::array<BYTE, 4>{192, 0, 2, 10}));
    EXPECT_EQ(m_Request.m_sSocks4UserId, "bob");
    EXPECT_TRUE(m_Socket.TakeUnreadData().empty());
}

TEST_F(SocksSocketTest, Socks4aRequestEndsAtTheUserIdAndKeepsTheHostName) {
    ASSERT_TRUE(m_Peer.Send({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 'o', 's', 't', 0}));
    ASSERT_TRUE(ReadConnectionRequest());
    EXPECT_EQ(m_Request.m_Socks4Address, (std::array<BYTE, 4>{0, 0, 0, 1}));
    EXPECT_EQ(m_Request.m_sSocks4UserId, "u");
    EXPECT_EQ(m_Socket.TakeUnreadData(), (Bytes{'h', 'o', 's', 't', 0}));
}

TEST_F(SocksSocketTest, Socks4RequestOf257BytesWithoutZeroFailsAtTheNextWakeUp) {
    // The port and the address hold zeros too. They must not count as the end of the user id,
    // which starts at the ninth byte.
    Bytes request = {4, 1, 0, 80, 127, 0, 0, 1};
    request.resize(300, 'x');  // more than the buffer holds, so a wake-up follows at once
    ASSERT_TRUE(m_Peer.Send(request));
    const CStopwatch watch;
    EXPECT_FALSE(ReadConnectionRequest(10000));
    // Half the time-out given: a read that waited for it to pass would take 10 seconds and fail
    // here.
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

TEST_F(SocksSocketTest, UnknownFirstByteFailsWhenTheTimeOutPasses) {
    // The first byte, 'G', is neither 4 nor 5. The read does not refuse it at once but goes on
    // waiting until the time-out ends it.
    ASSERT_TRUE(m_Peer.Send(BytesOf("GET / HTTP/1.0\r\n")));
    const CStopwatch watch;
    EXPECT_FALSE(ReadConnectionRequest(SHORT_TIMEOUT));
    // The limit is 250 ms, so a wait that ends slightly early by this clock still passes.
    EXPECT_GE(watch.ElapsedMs(), SHORT_TIMEOUT - 50);
}

struct GreetingCase {
    const char* pszName;
    Bytes message;
    // The methods expected in the first m_MethodCount entries of m_Methods.
    Bytes methods;
    // What must be left for TakeUnreadData once the greeting has been taken.
    Bytes unread;
};

class GreetingTest : public SocksSocketTest, public ::testing::WithParamInterface<GreetingCase> {};

// The second byte sets the length of a greeting. {5, 0} is complete after two bytes, while {5, 1,
// 0, 1, 9, 8} ends after 2 + 1 = 3 and leaves {1, 9, 8} unread.
TEST_P(GreetingTest, IsReadWithItsMethodsAndKeepsWhatFollows) {
    const GreetingCase& c = GetParam();
    ASSERT_TRUE(m_Peer.Send(c.message));
    ASSERT_TRUE(ReadConnectionRequest());
    EXPECT_TRUE(m_Request.m_bSocks5);
    EXPECT_EQ(m_Request.m_Socks5Version, 5);
    ASSERT_EQ(m_Request.m_MethodCount, c.methods.size());
    // Only the announced entries are compared; the rest of m_Methods carries no meaning.
    EXPECT_EQ(Bytes(m_Request.m_Methods.begin(), m_Request.m_Methods.begin() + c.methods.size()),
              c.methods);
    EXPECT_EQ(m_Socket.TakeUnreadData(), c.unread);
}

INSTANTIATE_TEST_SUITE_P(
    Greetings, GreetingTest,
    ::testing::Values(GreetingCase{"TwoMethods", {5, 2, 0, 2}, {0, 2}, {}},
                      GreetingCase{"NoMethod", {5, 0}, {}, {}},
                      GreetingCase{"OneMethodAndMore", {5, 1, 0, 1, 9, 8}, {0}, {1, 9, 8}}),
    [](const ::testing::TestParamInfo<GreetingCase>& info) {
        // GoogleTest builds the test's name from this, so the names must differ from each other
        // and hold no spaces or punctuation.
        return std::string(info.param.pszName);
    });

TEST_F(SocksSocketTest, GreetingSplitOverTwoSendsIsRead) {
    std::thread sender([this] {
        // The count of 2 arrives without its methods, so the read must wait for a message of 2 + 2
        // = 4 bytes and not end at the first wake-up.
        m_Peer.Send({5, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_Peer.Send({0, 2});
    });
    const bool bRead = ReadConnectionRequest();
    sender.join();
    ASSERT_TRUE(bRead);
    EXPECT_EQ(m_Request.m_MethodCount, 2);
}

TEST_F(SocksSocketTest, ClientCloseWhileTheFirstMessageIsAwaitedFailsAtOnce) {
    m_Peer.Close();
    const CStopwatch watch;
    EXPECT_FALSE(ReadConnectionRequest(10000));
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

// A close ends every read at once, also one that already holds part of its
// message: the rest can never come.
struct CloseCase {
    const char* pszName;
    bool bDetails;  // the SOCKS 5 request, otherwise the user name / password
    // Empty when the client closes without having sent anything.
    Bytes sentBefore;
};

class ClientCloseTest : public SocksSocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClientCloseTest, EndsTheReadAtOnce) {
    if (!GetParam().sentBefore.empty()) {
        // The part message has to be in the receive buffer before the close, so that the read
        // meets these bytes first and the end of the stream after them.
        SendAndLand(GetParam().sentBefore);
    }
    m_Peer.Close();
    const CStopwatch watch;
    // The time-out is a minute, so only noticing the close can end the read within the 5 seconds
    // allowed below.
    EXPECT_FALSE(GetParam().bDetails ? ReadRequestDetails(60000) : ReadUserAuthentication(60000));
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ClientCloseTest,
    ::testing::Values(CloseCase{"RequestDetails", true, {}},
                      CloseCase{"RequestDetailsHalfSent", true, {5, 1, 0, 1, 127}},
                      CloseCase{"UserAuthentication", false, {}},
                      CloseCase{"UserAuthenticationHalfSent", false, {1, 3, 'b', 'o'}}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocksSocketTest, AWakeUpWithNothingToReadKeepsTheLaterReadsWaiting) {
    // Signals the socket's event while no data is there. The read must take this neither for a
    // close nor for an error, and must still wake up for the bytes sent 100 ms later.
    m_SocketEvent.SetEvent();
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_Peer.Send({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
    });
    const bool bRead = ReadRequestDetails();
    sender.join();
    EXPECT_TRUE(bRead);
}

TEST_F(SocksSocketTest, AReadBeforeItsWaitsAreSetFails) {
    ASSERT_TRUE(m_Peer.Send({5, 1}));  // not complete: the read must wait
    EXPECT_FALSE(ReadFirstMessage(m_Socket, m_Request));
}

TEST_F(SocksSocketTest, StopEventEndsAReadWithNothingWaiting) {
    m_StopEvent.SetEvent();
    const CStopwatch watch;
    EXPECT_FALSE(ReadConnectionRequest(10000));
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

TEST_F(SocksSocketTest, DataWaitingWinsOverAStopRequest) {
    // The complete greeting must have landed before the stop event is set; if it were still on its
    // way, the read would have to wait and the stop would end it.
    SendAndLand({5, 1, 0});
    m_StopEvent.SetEvent();
    EXPECT_TRUE(ReadConnectionRequest());
}

TEST_F(SocksSocketTest, ReadTimeOutZeroSucceedsOnlyWithTheDataAlreadyThere) {
    SendAndLand({5, 1, 0});
    EXPECT_TRUE(ReadConnectionRequest(0));
    const CStopwatch watch;
    // The first read used up all three bytes, so this one finds nothing and has to fail without
    // waiting.
    EXPECT_FALSE(ReadRequestDetails(0));
    EXPECT_LT(watch.ElapsedMs(), 2000);
}

TEST_F(SocksSocketTest, RequestDetailsWithIPv4) {
    // Four bytes of head, four of address and two of port. The port has its high byte first: 0x01
    // * 256 + 0xBB = 443.
    ASSERT_TRUE(m_Peer.Send({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
    ASSERT_TRUE(ReadRequestDetails());
    EXPECT_EQ(m_Details.m_AddressType, ATYP_IPV4);
    EXPECT_EQ(m_Details.m_Command, 1);
    EXPECT_EQ(IPv4AddressOf(m_Details), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(m_Details.m_Port, 443);
}

TEST_F(SocksSocketTest, RequestDetailsWithIPv6) {
    Bytes request = {5, 1, 0, 4};
    // Adds 15 zeros to the four bytes of head. With the 1 that follows, the address fills bytes 4
    // to 19 and the port bytes 20 and 21.
    request.resize(19, 0);
    request.push_back(1);  // ::1
    request = request + Bytes{0, 80};
    ASSERT_TRUE(m_Peer.Send(request));
    ASSERT_TRUE(ReadRequestDetails());
    EXPECT_EQ(m_Details.m_AddressType, ATYP_IPV6);
    EXPECT_EQ(m_Details.m_Command, 1);
    EXPECT_EQ(Bytes(m_Details.m_Address.begin(), m_Details.m_Address.end()),
              Bytes(request.begin() + 4, request.begin() + 20));
    EXPECT_EQ(m_Details.m_Port, 80);
}

TEST_F(SocksSocketTest, RequestDetailsWithDomainName) {
    // The 9 is the length of the name, so the port is expected in the two bytes right after
    // "localhost".
    ASSERT_TRUE(m_Peer.Send(Bytes{5, 1, 0, 3, 9} + BytesOf("localhost") + Bytes{0x1F, 0x90}));
    ASSERT_TRUE(ReadRequestDetails());
    EXPECT_EQ(m_Details.m_AddressType, ATYP_DOMAINNAME);
    EXPECT_EQ(m_Details.m_Command, 1);
    EXPECT_EQ(m_Details.m_NameLength, 9);
    // The name has no zero on the wire, so the read must put one after it for this comparison to
    // work.
    EXPECT_STREQ(m_Details.m_Name.data(), "localhost");
    EXPECT_EQ(m_Details.m_Port, 8080);
}

TEST_F(SocksSocketTest, RequestDetailsWithEmptyDomainNameIsCompleteAfterSevenBytes) {
    // Head 4, length 1, name 0 and port 2 make 7 bytes. The 'x' is the eighth and must stay
    // unread.
    ASSERT_TRUE(m_Peer.Send({5, 1, 0, 3, 0, 0, 80, 'x'}));
    ASSERT_TRUE(ReadRequestDetails());
    EXPECT_EQ(m_Details.m_AddressType, ATYP_DOMAINNAME);
    EXPECT_EQ(m_Details.m_NameLength, 0);
    EXPECT_STREQ(m_Details.m_Name.data(), "");
    EXPECT_EQ(m_Details.m_Port, 80);
    EXPECT_EQ(m_Socket.TakeUnreadData(), Bytes{'x'});
}

TEST_F(SocksSocketTest, RequestDetailsWithAddressType2FailsAtTheFourthByte) {
    // The address type decides how long the rest is. With an unknown type no length can be worked
    // out, so the read fails instead of waiting for more.
    ASSERT_TRUE(m_Peer.Send({5, 1, 0, 2}));
    const CStopwatch watch;
    EXPECT_FALSE(ReadRequestDetails(10000));
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

struct BadAuthenticationCase {
    const char* pszName;
    Bytes message;
};

class BadAuthenticationTest : public SocksSocketTest,
                              public ::testing::WithParamInterface<BadAuthenticationCase> {};

// Each message stops at the byte that makes it invalid, so a read that waited for the rest would
// run into its 10 seconds. Version 5 is refused because this message has a version number of its
// own, 1.
TEST_P(BadAuthenticationTest, FailsAsSoonAsTheByteIsIn) {
    ASSERT_TRUE(m_Peer.Send(GetParam().message));
    const CStopwatch watch;
    EXPECT_FALSE(ReadUserAuthentication(10000));
    EXPECT_LT(watch.ElapsedMs(), 5000);
}

INSTANTIATE_TEST_SUITE_P(Authentication, BadAuthenticationTest,
                         ::testing::Values(BadAuthenticationCase{"Version5", {5}},
                                           BadAuthenticationCase{"EmptyUser", {1, 0}},
                                           BadAuthenticationCase{"EmptyPassword",
                                                                 {1, 3, 'b', 'o', 'b', 0}}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocksSocketTest, UserAuthenticationIsRead) {
    ASSERT_TRUE(m_Peer.Send(Bytes{1, 3} + BytesOf("bob") + Bytes{4} + BytesOf("Pa5s")));
    ASSERT_TRUE(ReadUserAuthentication());
    EXPECT_EQ(m_Credentials.m_sUsername, "bob");
    EXPECT_EQ(m_Credentials.m_sPassword, "Pa5s");
}

TEST_F(SocksSocketTest, UserAuthenticationKeepsZeroBytes) {
    ASSERT_TRUE(m_Peer.Send({1, 3, 'a', 0, 'b', 2, 'p', 0}));
    ASSERT_TRUE(ReadUserAuthentication());
    // The explicit lengths are needed: built from the literal alone, the string would end at the
    // first zero.
    EXPECT_EQ(m_Credentials.m_sUsername, std::string("a\0b", 3));
    EXPECT_EQ(m_Credentials.m_sPassword, std::string("p\0", 2));
}

// A client that sends everything at once: each read starts from the bytes
// the one before received, without waiting (the stop request would end any
// wait), and what follows the last message stays for the relay.
TEST_F(SocksSocketTest, PipelinedMessagesAreReadFromTheSurplus) {
    const Bytes greeting = {5, 1, 2};
    const Bytes authentication = Bytes{1, 1, 'u', 1, 'p'};
    const Bytes request = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    // All 25 bytes must have arrived before the first read. Otherwise a later read might have to
    // wait, and the stop event would end it.
    SendAndLand(greeting + authentication + request + BytesOf("payload"));
    ASSERT_TRUE(ReadConnectionRequest());
    m_StopEvent.SetEvent();
    ASSERT_TRUE(ReadUserAuthentication());
    EXPECT_EQ(m_Credentials.m_sUsername, "u");
    ASSERT_TRUE(ReadRequestDetails());
    EXPECT_EQ(m_Details.m_Port, 80);
    EXPECT_EQ(m_Socket.TakeUnreadData(), BytesOf("payload"));
    // Taking the surplus empties it, so the same bytes cannot be handed out twice.
    EXPECT_TRUE(m_Socket.TakeUnreadData().empty());
}

TEST_F(SocksSocketTest, SurplusFollowedByLaterBytesCompletesTheNextMessage) {
    ASSERT_TRUE(m_Peer.Send({5, 1, 0, 5, 1}));  // greeting, then the start of the request
    ASSERT_TRUE(ReadConnectionRequest());
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The greeting took three bytes and left {5, 1}. These eight complete the ten of the
        // request, which the read has to join together.
        m_Peer.Send({0, 1, 127, 0, 0, 1, 0, 80});
    });
    const bool bRead = ReadRequestDetails();
    sender.join();
    ASSERT_TRUE(bRead);
    EXPECT_EQ(IPv4AddressOf(m_Details), (Bytes{127, 0, 0, 1}));
}

// Send side: small buffers so that a peer that does not read fills them soon.
class SendWithTimeoutTest : public ::testing::Test {
  protected:
    // Asked for at both places where MakeLoopbackPair takes a buffer size.
    static constexpr int BUFFER = 16 * 1024;

    void SetUp() override {
        MakeLoopbackPair(m_Socket, m_Peer, BUFFER, BUFFER);
        ASSERT_NE(m_Socket.SelectEvents(m_SocketEvent), SOCKET_ERROR);
    }

    CSocksSocket m_Socket;
    CTestPeer m_Peer;
    CEvent m_SocketEvent;
};

TEST_F(SendWithTimeoutTest, PeerThatStopsReadingGivesWouldBlockAfterTheTimeOut) {
    // Far more than the buffers between the two ends can take, even if the system grants more than
    // was asked for. The peer does not read, so the send has to stall.
    const Bytes data(8 * 1024 * 1024, 'a');
    const CStopwatch watch;
    int nError = 0;
    try {
        m_Socket.SendWithTimeout(data.data(), static_cast<int>(data.size()), SHORT_TIMEOUT);
    } catch (const CWSocketException& e) {
        nError = e.m_nErrorCode;
    }
    // A send that returned normally would leave nError at 0 and fail here as well.
    EXPECT_EQ(nError, WSAEWOULDBLOCK);
    EXPECT_GE(watch.ElapsedMs(), SHORT_TIMEOUT - 50);
}

TEST_F(SendWithTimeoutTest, ReadNotificationsGoOnAfterAWaitForRoom) {
    const Bytes data(8 * 1024 * 1024, 'a');
    EXPECT_THROW(m_Socket.SendWithTimeout(data.data(), static_cast<int>(data.size()), 100),
                 CWSocketException);
    ASSERT_TRUE(m_Peer.Send({5, 1, 0}));
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    CEvent stop;
    CSocksConnectionRequest request;
    m_Socket.SetReadWaits(READ_TIMEOUT, timer, stop);
    EXPECT_TRUE(ReadFirstMessage(m_Socket, request));
}

// The socket's one event reports the data while the send waits for room;
// the read that follows must find it, though nothing signals it again.
TEST_F(SendWithTimeoutTest, DataArrivingWhileASendWaitsForRoomIsReadAfterwards) {
    std::thread greeter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_Peer.Send({5, 1, 0});
    });
    const Bytes data(8 * 1024 * 1024, 'a');
    EXPECT_THROW(m_Socket.SendWithTimeout(data.data(), static_cast<int>(data.size()), 500),
                 CWSocketException);
    greeter.join();
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    CEvent stop;
    CSocksConnectionRequest request;
    m_Socket.SetReadWaits(READ_TIMEOUT, timer, stop);
    EXPECT_TRUE(ReadFirstMessage(m_Socket, request));
    EXPECT_EQ(request.m_MethodCount, 1);
}

TEST_F(SendWithTimeoutTest, PeerThatDrainsSlowlyGetsEverything) {
    const size_t nTotal = 512 * 1024;
    Bytes received;
    std::thread reader([&] {
        const CStopwatch watch;
        // The limit in time lets the thread end, and the join below return, even if the send fails
        // and the bytes never add up.
        while (received.size() < nTotal && watch.ElapsedMs() < 20000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const Bytes piece =
                m_Peer.Receive(std::min<size_t>(32 * 1024, nTotal - received.size()));
            received.insert(received.end(), piece.begin(), piece.end());
        }
    });
    Bytes data(nTotal);
    for (size_t i = 0; i < nTotal; ++i) {
        // Neighbouring bytes differ, so lost or shifted data shows in the comparison: 36 gives
        // 252, and 37 gives 259, which is cut to 3.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(m_Socket.SendWithTimeout(data.data(), static_cast<int>(nTotal), 2000),
              static_cast<int>(nTotal));
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(SendWithTimeoutTest, SendToAClosedPeerThrowsItsError) {
    // Lingering switched on with a time of zero makes the close drop the connection with a reset
    // instead of ending it in order.
    linger reset{1, 0};
    setsockopt(m_Peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    m_Peer.Close();  // a reset
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Bytes data(1024, 'a');
    int nError = 0;
    try {
        // A send may still succeed before the socket has learned of the reset, so it is repeated.
        // The first exception leaves the loop.
        for (int i = 0; i < 100; ++i) {
            m_Socket.SendWithTimeout(data.data(), static_cast<int>(data.size()), SHORT_TIMEOUT);
        }
    } catch (const CWSocketException& e) {
        nError = e.m_nErrorCode;
    }
    EXPECT_NE(nError, 0);
    // The error has to be the connection's own; this code would mean that the send had merely
    // waited for room.
    EXPECT_NE(nError, WSAEWOULDBLOCK);
}

}  // namespace
