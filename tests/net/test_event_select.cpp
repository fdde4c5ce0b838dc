// Socket event selection as the timed reads, the relay and the listener use
// it, driven through the socket wrapper on loopback connections.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/Platform.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"
#include "test_socket_pair.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a wait that must not return is given to return wrongly.
constexpr DWORD QUIET_MS = 200;
constexpr DWORD ARRIVAL_MS = 5000;

long TakeEvents(CWSocket& socket, HANDLE hEvent) {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(socket.GetHandle(), hEvent, &events), 0);
    return events.lNetworkEvents;
}

// Gives the peer's last segments time to arrive, so that they are there
// together when the wait looks.
void LetItArrive() {
    std::this_thread::sleep_for(milliseconds(100));
}

class EventSelect : public testing::Test {
  protected:
    void Select(long lEvents) {
        ASSERT_EQ(WSAEventSelect(m_Pair.m_Server.GetHandle(), m_Event, lEvents), 0);
    }
    DWORD Wait(DWORD dwMilliseconds) { return WaitForSingleObject(m_Event, dwMilliseconds); }

    CLoopbackPair m_Pair;
    CEvent m_Event;  // auto-reset, as the server's socket events are
};

TEST_F(EventSelect, MakesTheSocketNonBlocking) {
    Select(FD_READ | FD_CLOSE);
    char byte;
    const auto start = steady_clock::now();
    EXPECT_EQ(CodeOf([&] { m_Pair.m_Server.Receive(&byte, 1, 0); }), WSAEWOULDBLOCK);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

TEST_F(EventSelect, DataRaisesTheEventOnceUntilItIsRead) {
    Select(FD_READ | FD_CLOSE);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    m_Pair.m_Client.Send("0123456789", 10, 0);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_READ);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), 0);  // taken, and not raised again yet
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    EXPECT_EQ(ReceiveText(m_Pair.m_Server, 4), "0123");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);  // data is left
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_READ);
    EXPECT_EQ(ReceiveText(m_Pair.m_Server, 16), "456789");
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // nothing left
    m_Pair.m_Client.Send("x", 1, 0);
    EXPECT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
}

TEST_F(EventSelect, TheCloseIsReportedOnceAndOnlyAfterTheDataBeforeIt) {
    Select(FD_READ | FD_CLOSE);
    m_Pair.m_Client.Send("abc", 3, 0);
    m_Pair.m_Client.Close();
    LetItArrive();
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_READ);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    EXPECT_EQ(ReceiveText(m_Pair.m_Server, 16), "abc");
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event) & FD_CLOSE, FD_CLOSE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
    }
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), 0);
}

TEST_F(EventSelect, WaitingDataWinsOverAnExpiredTimer) {
    Select(FD_READ | FD_CLOSE);
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    ASSERT_TRUE(timer.SetRelativeDueTime(0, nullptr, nullptr, false));
    m_Pair.m_Client.Send("d", 1, 0);
    ASSERT_TRUE(WaitReadable(m_Pair.m_Server, ARRIVAL_MS));
    const HANDLE handles[] = {m_Event, timer.m_hTimer};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, ARRIVAL_MS), WAIT_OBJECT_0 + 1);
}

// The wait looks at every object before it registers with any: a later
// event that is signalled must not win over an earlier socket with data, nor
// wait behind a quiet one.
TEST_F(EventSelect, WaitingDataWinsOverALaterEventThatWinsOverAQuietSocket) {
    Select(FD_READ | FD_CLOSE);
    CEvent other;
    const HANDLE handles[] = {m_Event, other};
    other.SetEvent();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    other.SetEvent();
    m_Pair.m_Client.Send("d", 1, 0);
    ASSERT_TRUE(WaitReadable(m_Pair.m_Server, ARRIVAL_MS));
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(EventSelect, ASelectionOfNoEventsEndsIt) {
    Select(FD_READ | FD_CLOSE);
    Select(0);
    m_Pair.m_Client.Send("d", 1, 0);
    m_Pair.m_Client.Close();
    ASSERT_TRUE(WaitReadable(m_Pair.m_Server, ARRIVAL_MS));
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

// What arrives after the close sets the event no more; an event already
// set before it stays set, as any event does.
TEST_F(EventSelect, ClosingTheSocketEndsItsSelection) {
    Select(FD_READ | FD_CLOSE);
    m_Pair.m_Server.Close();
    CodeOf([&] { m_Pair.m_Client.Send("d", 1, 0); });
    m_Pair.m_Client.Close();
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

TEST(EventSelectAccept, RaisesAcceptForEachWaitingConnectionAfterEachAccept) {
    constexpr int CLIENTS = 3;
    CWSocket listener;
    ListenOnLoopback(listener);
    CEvent acceptEvent;
    ASSERT_EQ(WSAEventSelect(listener.GetHandle(), acceptEvent, FD_ACCEPT), 0);
    std::vector<CWSocket> clients(CLIENTS);
    for (CWSocket& client : clients) {
        ConnectToLoopback(client, LocalPort(listener.GetHandle()));
    }
    std::vector<CWSocket> accepted(CLIENTS);
    for (CWSocket& target : accepted) {
        ASSERT_EQ(WaitForSingleObject(acceptEvent, ARRIVAL_MS), WAIT_OBJECT_0);
        EXPECT_EQ(TakeEvents(listener, acceptEvent), FD_ACCEPT);
        EXPECT_EQ(WaitForSingleObject(acceptEvent, QUIET_MS), WAIT_TIMEOUT);  // not before accept
        sockaddr_storage peer{};
        int nLength = 28;
        listener.Accept(target, reinterpret_cast<sockaddr*>(&peer), &nLength);
        char byte;  // the listener's mode: nothing has been sent, and it does not block
        EXPECT_EQ(CodeOf([&] { target.Receive(&byte, 1, 0); }), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(WaitForSingleObject(acceptEvent, QUIET_MS), WAIT_TIMEOUT);
    CWSocket none;
    sockaddr_storage peer{};
    int nLength = 28;
    EXPECT_EQ(CodeOf([&] { listener.Accept(none, reinterpret_cast<sockaddr*>(&peer), &nLength); }),
              WSAEWOULDBLOCK);
    EXPECT_EQ(none.GetHandle(), INVALID_SOCKET);
}

// Sends until the socket refuses a send; the bytes it took.
long long FillSendBuffer(CWSocket& socket) {
    const std::vector<char> chunk(256 * 1024, 'w');
    long long nSent = 0;
    int nWouldBlock = 0;
    for (int i = 0; i < 4096 && nWouldBlock == 0; ++i) {
        nWouldBlock =
            CodeOf([&] { nSent += socket.Send(chunk.data(), static_cast<int>(chunk.size()), 0); });
    }
    EXPECT_EQ(nWouldBlock, WSAEWOULDBLOCK);
    return nSent;
}

// Reads exactly nCount bytes, bounded in passes.
void Drain(CWSocket& socket, long long nCount) {
    std::vector<char> sink(64 * 1024);
    long long nDrained = 0;
    for (int i = 0; i < 100000 && nDrained < nCount; ++i) {
        nDrained += socket.Receive(sink.data(), static_cast<int>(sink.size()), 0);
    }
    EXPECT_EQ(nDrained, nCount);  // every Send reported what the stack took
}

TEST_F(EventSelect, ASecondSelectionReplacesTheFirstWhateverItsEvent) {
    Select(FD_READ | FD_CLOSE);
    CEvent second;
    ASSERT_EQ(WSAEventSelect(m_Pair.m_Server.GetHandle(), second, FD_READ | FD_CLOSE), 0);
    m_Pair.m_Client.Send("d", 1, 0);
    ASSERT_EQ(WaitForSingleObject(second, ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, second), FD_READ);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // the first event is no longer tied
    EXPECT_EQ(ReceiveText(m_Pair.m_Server, 16), "d");
    m_Pair.m_Client.Close();
    ASSERT_EQ(WaitForSingleObject(second, ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, second) & FD_CLOSE, FD_CLOSE);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

TEST_F(EventSelect, ASecondSelectionOnTheSameEventReplacesItsEvents) {
    Select(FD_READ | FD_CLOSE);
    Select(FD_WRITE);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_WRITE);
    m_Pair.m_Client.Send("d", 1, 0);
    ASSERT_TRUE(WaitReadable(m_Pair.m_Server, ARRIVAL_MS));
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // FD_READ is no longer selected
}

// One event for reads, room and the close, as the served sockets have it.
TEST_F(EventSelect, WriteIsRaisedOnceAfterTheSelectionThenOnlyAfterASendWouldBlock) {
    Select(FD_READ | FD_WRITE | FD_CLOSE);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_WRITE);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // writable, but not raised again
    m_Pair.m_Server.Send("taken", 5, 0);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // a send that is taken raises nothing

    const long long nSent = FillSendBuffer(m_Pair.m_Server) + 5;
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);  // still full
    m_Pair.m_Client.Send("ping", 4, 0);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_READ);
    Drain(m_Pair.m_Client, nSent);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_WRITE);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);

    EXPECT_EQ(ReceiveText(m_Pair.m_Server, 16), "ping");
    m_Pair.m_Client.Close();
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event) & FD_CLOSE, FD_CLOSE);
}

// A peer that has shut down only its sending side still reads: room to
// send is reported after its close.
TEST_F(EventSelect, WriteIsStillRaisedAfterThePeersHalfClose) {
    Select(FD_READ | FD_WRITE | FD_CLOSE);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_WRITE);
    ASSERT_EQ(shutdown(m_Pair.m_Client.GetHandle(), SD_SEND), 0);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_CLOSE);
    const long long nSent = FillSendBuffer(m_Pair.m_Server);
    Drain(m_Pair.m_Client, nSent);
    ASSERT_EQ(Wait(ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(TakeEvents(m_Pair.m_Server, m_Event), FD_WRITE);
    EXPECT_EQ(Wait(QUIET_MS), WAIT_TIMEOUT);
}

TEST(EventSelectConnect, ReportsTheEndOfAConnectOnceWithItsResult) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const unsigned nClosed = [] {
        CWSocket probe;
        ListenOnLoopback(probe);
        return LocalPort(probe.GetHandle());
    }();
    struct {
        const char* m_pszName;
        unsigned m_nPort;
        int m_nResult;
    } const cases[] = {
        {"accepted", LocalPort(listener.GetHandle()), 0},
        {"refused", nClosed, WSAECONNREFUSED},
    };
    for (const auto& testCase : cases) {
        CWSocket socket;
        CEvent event;
        StartConnect(socket, event, testCase.m_nPort);
        ASSERT_EQ(WaitForSingleObject(event, ARRIVAL_MS), WAIT_OBJECT_0) << testCase.m_pszName;
        WSANETWORKEVENTS events{};
        ASSERT_EQ(WSAEnumNetworkEvents(socket.GetHandle(), event, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_CONNECT) << testCase.m_pszName;
        EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], testCase.m_nResult) << testCase.m_pszName;
        EXPECT_EQ(WaitForSingleObject(event, QUIET_MS), WAIT_TIMEOUT) << testCase.m_pszName;
    }
}

}  // namespace
