// The event port where the completion port shows through: sockets that carry
// an event selection, the records that outlive a close, operations that fail
// at their start, and the bind before ConnectEx.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/event/CEventSocket.h"
#include "net/socket/CWSocket.h"
#include "test_event_support.h"
#include "test_socket_pair.h"

namespace {

// The buffers of this size that are allocated and not yet freed: a receive of
// this many bytes is the only one that asks for it.
constexpr size_t MARKED_SIZE = 77773;
std::array<std::atomic<void*>, 4> g_Marked{};

void Mark(void* p) {
    for (auto& slot : g_Marked) {
        void* pEmpty = nullptr;
        if (slot.compare_exchange_strong(pEmpty, p)) {
            return;
        }
    }
}

void Unmark(void* p) {
    for (auto& slot : g_Marked) {
        void* pExpected = p;
        if (slot.compare_exchange_strong(pExpected, nullptr)) {
            return;
        }
    }
}

int MarkedAlive() {
    int nAlive = 0;
    for (const auto& slot : g_Marked) {
        nAlive += slot.load() != nullptr ? 1 : 0;
    }
    return nAlive;
}

}  // namespace

void* operator new[](size_t nSize) {
    void* p = std::malloc(nSize == 0 ? 1 : nSize);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (nSize == MARKED_SIZE) {
        Mark(p);
    }
    return p;
}

void operator delete[](void* p) noexcept {
    Unmark(p);
    std::free(p);
}

void operator delete[](void* p, size_t) noexcept {
    Unmark(p);
    std::free(p);
}

namespace {

// Whether nBytes have arrived at hSocket within 10 s.
bool WaitUntilWaiting(SOCKET hSocket, int nBytes) {
    for (int i = 0; i < 10000; ++i) {
        u_long nWaiting = 0;
        if (ioctlsocket(hSocket, FIONREAD, &nWaiting) != 0) {
            return false;
        }
        if (nWaiting >= static_cast<u_long>(nBytes)) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

class EventPortWindows : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_Port.Create()); }

    bool RunUntil(const std::function<bool()>& done) {
        return ::RunUntil(m_Port, m_Recorder, done);
    }
    bool RunUntilReports(size_t nCount) {
        return RunUntil([&] { return m_Recorder.m_Reports.size() >= nCount; });
    }
    void RunQuietly() { ::RunQuietly(m_Port, m_Recorder); }
    std::vector<CReport>& Reports() { return m_Recorder.m_Reports; }

    CEventPort m_Port;
    CRecorder m_Recorder;
};

// The listener of the server selects FD_ACCEPT, and each accepted socket takes
// that selection, non-blocking, with it.
TEST_F(EventPortWindows, AnAcceptedSocketWithTheListenersSelectionIsServed) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const HANDLE hAcceptEvent = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(listener.GetHandle(), hAcceptEvent, FD_ACCEPT), 0);
    CWSocket client;
    ConnectToLoopback(client, LocalPort(listener.GetHandle()));
    ASSERT_EQ(WaitForSingleObject(hAcceptEvent, 10000), WAIT_OBJECT_0);
    CEventSocket served(m_Port, m_Recorder);
    ASSERT_TRUE(served.Attach(accept(listener.GetHandle(), nullptr, nullptr)));

    served.Receive(16);
    client.Send("ping", 4, 0);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].sData, "ping");
    static const BYTE pong[] = {'p', 'o', 'n', 'g'};
    served.Send(pong, 4);
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(Reports()[1].eKind, CReport::EKind::Sent);
    ASSERT_TRUE(WaitReadable(client, 10000));
    EXPECT_EQ(ReceiveText(client, 16), "pong");
    served.Close();
    WSACloseEvent(hAcceptEvent);
}

// A worker takes a detached socket on with an event selection and
// non-blocking receives, as it serves a UDP associate or a BIND: the port is
// still tied to it and must report nothing of those.
TEST_F(EventPortWindows, ADetachedSocketServesTheSelectionOfItsNextOwner) {
    CServedConnection connection(m_Port, m_Recorder);
    CWSocket& client = connection.m_Peer;
    CWSocket detached;
    detached.Attach(connection.m_Socket.Detach());
    const HANDLE hEvent = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(detached.GetHandle(), hEvent, FD_READ | FD_CLOSE), 0);

    client.Send("data", 4, 0);
    ASSERT_EQ(WaitForSingleObject(hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ReceiveText(detached, 16), "data");
    client.Send("more", 4, 0);
    RunQuietly();
    EXPECT_TRUE(Reports().empty());
    ASSERT_TRUE(WaitReadable(detached, 10000));
    EXPECT_EQ(ReceiveText(detached, 16), "more");
    WSAEventSelect(detached.GetHandle(), nullptr, 0);
    WSACloseEvent(hEvent);
}

// An idle socket's receive waits without a buffer of its size; what arrives
// is taken whole all the same.
TEST_F(EventPortWindows, AnIdleReceiveHoldsNoBuffer) {
    CServedConnection connection(m_Port, m_Recorder);
    connection.m_Socket.Receive(static_cast<int>(MARKED_SIZE));
    RunQuietly();
    EXPECT_EQ(MarkedAlive(), 0);
    const std::string data = Payload(1000);
    SendAll(connection.m_Peer, data);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].sData, data);
    EXPECT_EQ(MarkedAlive(), 0);
}

// While data keeps coming (a receive filled its buffer), the next receive has
// a buffer of its own, and the system may still write to it when its socket
// is closed: the record keeps it until the completion of the close arrives,
// and is freed then.
TEST_F(EventPortWindows, APendingReceiveKeepsItsBufferUntilItsEndArrives) {
    auto pConnection = std::make_unique<CServedConnection>(m_Port, m_Recorder);
    ASSERT_EQ(MarkedAlive(), 0);
    const int nMost = static_cast<int>(MARKED_SIZE);
    const SOCKET hServed = pConnection->m_Socket.GetHandle();
    SetBuffer(hServed, SO_RCVBUF, 4 * nMost);
    SendAll(pConnection->m_Peer, Payload(nMost));
    ASSERT_TRUE(WaitUntilWaiting(hServed, nMost));
    pConnection->m_Socket.Receive(nMost);
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(Reports()[0].sData.size(), MARKED_SIZE);
    Reports().clear();
    pConnection->m_Socket.Receive(nMost);
    EXPECT_EQ(MarkedAlive(), 1);
    pConnection.reset();
    EXPECT_EQ(MarkedAlive(), 1) << "freed before the system has ended the receive";
    ASSERT_TRUE(RunUntil([] { return MarkedAlive() == 0; }));
    EXPECT_TRUE(Reports().empty());
}

// What fails at its start still reports once, from Wait; the system posts no
// completion of its own for it.
struct CStartCase {
    const char* pszName;
    std::function<void(CEventSocket&, SOCKET hListener)> start;
    CReport::EKind eKind;
    int nError;
};

class EventPortStartFailure : public EventPortWindows,
                              public testing::WithParamInterface<CStartCase> {};

TEST_P(EventPortStartFailure, IsReportedOnceFromWait) {
    const CStartCase& failure = GetParam();
    CServedConnection connection(m_Port, m_Recorder);
    failure.start(connection.m_Socket, connection.m_Listener.GetHandle());
    ASSERT_TRUE(RunUntilReports(1));
    RunQuietly();
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].eKind, failure.eKind);
    EXPECT_EQ(Reports()[0].nError, failure.nError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventPortStartFailure,
    testing::Values(CStartCase{"ReceiveAfterShutdown",
                               [](CEventSocket& socket, SOCKET) {
                                   ASSERT_EQ(shutdown(socket.GetHandle(), SD_RECEIVE), 0);
                                   socket.Receive(16);
                               },
                               CReport::EKind::Received, WSAESHUTDOWN},
                    CStartCase{"SendAfterShutdown",
                               [](CEventSocket& socket, SOCKET) {
                                   ASSERT_TRUE(socket.Shutdown());
                                   static const BYTE data[] = {'x'};
                                   socket.Send(data, 1);
                               },
                               CReport::EKind::Sent, WSAESHUTDOWN},
                    CStartCase{"ConnectWhenConnected",
                               [](CEventSocket& socket, SOCKET hListener) {
                                   const sockaddr_in address =
                                       LoopbackAddress(LocalPort(hListener));
                                   socket.Connect(reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address);
                               },
                               CReport::EKind::Connected, WSAEISCONN}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ConnectEx wants a bound socket: one not bound is bound to the wildcard
// address of the destination's family, one bound keeps its address.
struct CConnectCase {
    const char* pszName;
    int nFamily;
    bool bBound;  // to the loopback address, by the system's choice of port
};

class EventPortConnectBind : public EventPortWindows,
                             public testing::WithParamInterface<CConnectCase> {};

TEST_P(EventPortConnectBind, ConnectsWithTheAddressItIsGiven) {
    const CConnectCase& connect = GetParam();
    const char* pszLoopback = connect.nFamily == AF_INET6 ? "::1" : "127.0.0.1";
    CWSocket listener;
    listener.SetLocalBindAddress(pszLoopback);
    listener.CreateBound(0, SOCK_STREAM, connect.nFamily);
    listener.Listen(SOMAXCONN);
    sockaddr_storage destination{};
    int nLength = sizeof destination;
    ASSERT_EQ(
        getsockname(listener.GetHandle(), reinterpret_cast<sockaddr*>(&destination), &nLength), 0);

    const SOCKET hSource = socket(connect.nFamily, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(hSource, INVALID_SOCKET);
    CEventSocket socket(m_Port, m_Recorder);
    ASSERT_TRUE(socket.Attach(hSource));
    std::string sBound;
    if (connect.bBound) {
        sockaddr_storage local = destination;
        if (connect.nFamily == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
        } else {
            reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
        }
        ASSERT_EQ(bind(hSource, reinterpret_cast<const sockaddr*>(&local), nLength), 0);
        sBound = LocalAddressText(hSource);
    }
    socket.Connect(reinterpret_cast<const sockaddr*>(&destination), nLength);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Connected);
    ASSERT_EQ(Reports()[0].nError, 0);
    EXPECT_EQ(LocalFamily(socket.GetHandle()), connect.nFamily);
    if (connect.bBound) {
        EXPECT_EQ(LocalAddressText(socket.GetHandle()), sBound);
    }
    CWSocket accepted;
    sockaddr_storage peer{};
    int nPeerLength = sizeof peer;
    listener.Accept(accepted, reinterpret_cast<sockaddr*>(&peer), &nPeerLength);
    EXPECT_EQ(PeerAddressText(accepted.GetHandle()), LocalAddressText(socket.GetHandle()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventPortConnectBind,
                         testing::Values(CConnectCase{"UnboundIPv4", AF_INET, false},
                                         CConnectCase{"UnboundIPv6", AF_INET6, false},
                                         CConnectCase{"BoundIPv4", AF_INET, true},
                                         CConnectCase{"BoundIPv6", AF_INET6, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
