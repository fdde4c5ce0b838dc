// The event port, its sockets and timers, as the event threads drive them:
// real loopback connections whose one end the port serves and whose other
// end is a blocking socket of the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/event/CEventTimer.h"
#include "test_event_support.h"
#include "test_socket_pair.h"

namespace {

using std::chrono::milliseconds;
using EForward = IEventHandler::EForward;

// Every test drives the port on its own thread through these helpers, and nothing is reported
// while the port is not being run. Connections that derived fixtures or tests add are destroyed
// before m_Port, which they are attached to.
class EventPortTest : public testing::Test {
  protected:
    // Create already ran as a member initializer, where ASSERT cannot be used. Failing here keeps
    // the test body from running on a port that was not made.
    void SetUp() override { ASSERT_TRUE(m_bCreated); }

    // The limit makes this return false instead of hanging. A condition that is never true runs
    // the port for a fixed time, which several tests use. The :: is needed because the member's
    // name hides the free function.
    bool RunUntil(const std::function<bool()>& done, milliseconds limit = ARRIVAL) {
        return ::RunUntil(m_Port, m_Recorder, done, limit);
    }
    // The count covers all reports since the list was last cleared, not just those of this call.
    bool RunUntilReports(size_t nCount) {
        return RunUntil([&] { return m_Recorder.m_Reports.size() >= nCount; });
    }
    void RunQuietly() { ::RunQuietly(m_Port, m_Recorder); }
    std::vector<CReport>& Reports() { return m_Recorder.m_Reports; }

    // Made before the fixtures' connections attach to it.
    CEventPort m_Port;
    // Must stay below m_Port: members are initialized in the order of their declaration, and this
    // one calls into the port.
    const bool m_bCreated = m_Port.Create();
    CRecorder m_Recorder;
};

// --- Receive and Send ---------------------------------------------------------

TEST_F(EventPortTest, ReceivesAndSendsInOrder) {
    CServedConnection connection(m_Port, m_Recorder);
    std::string sReceived;
    // Each report starts the next receive from inside the handler, so this also shows that an
    // operation may be started there. Eight bytes taken at most three at a time need at least
    // three reports, for instance "abc", "def", "gh".
    m_Recorder.m_Then = [&](const CReport& report) {
        if (report.eKind == CReport::EKind::Received && report.nError == 0 &&
            !report.sData.empty()) {
            sReceived += report.sData;
            connection.m_Socket.Receive(3);
        }
    };
    connection.m_Socket.Receive(3);
    SendAll(connection.m_Peer, "abcdefgh");
    ASSERT_TRUE(RunUntil([&] { return sReceived.size() >= 8; }));
    EXPECT_EQ(sReceived, "abcdefgh");
    for (const CReport& report : Reports()) {
        EXPECT_LE(report.sData.size(), 3u);
        EXPECT_EQ(report.pSocket, &connection.m_Socket);
    }

    // The last report has started one more receive, which stays pending. The peer writes nothing
    // further, so the reports from here on come from sends alone.
    m_Recorder.m_Then = nullptr;
    Reports().clear();
    static const BYTE first[] = {'o', 'n', 'e'};
    connection.m_Socket.Send(first, 3);
    ASSERT_TRUE(RunUntilReports(1));
    static const BYTE second[] = {'t', 'w', 'o'};
    connection.m_Socket.Send(second, 3);
    connection.m_Socket.Send(nullptr, 0);  // only after the one before has ended
    // The report of the first send is still in the list and counts as one of the two.
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(ReceiveUpTo(connection.m_Peer, 6), "onetwo");
    for (const CReport& report : Reports()) {
        EXPECT_EQ(report.eKind, CReport::EKind::Sent);
        EXPECT_EQ(report.nError, 0);
    }
}

TEST_F(EventPortTest, AnEmptySendIsReportedInTheNextWait) {
    CServedConnection connection(m_Port, m_Recorder);
    // No bytes have to move, yet the handler still gets its one report, so a caller need not treat
    // an empty send as a special case.
    connection.m_Socket.Send(nullptr, 0);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Sent);
    EXPECT_EQ(Reports()[0].nError, 0);
}

// A payload far above what the socket buffers hold goes on while the peer
// does not read, and arrives whole and in order once it does.
TEST_F(EventPortTest, APartialSendGoesOnWhenThePeerReadsLate) {
    CServedConnection connection(m_Port, m_Recorder, true);
    const std::string data = Payload(LARGE_PAYLOAD);
    connection.m_Socket.Send(reinterpret_cast<const BYTE*>(data.data()), LARGE_PAYLOAD);
    // Gives the send time to fill the buffers. A report now would mean that a partial send was
    // taken for a finished one.
    RunQuietly();
    EXPECT_TRUE(Reports().empty()) << "the whole payload cannot fit in the buffers";
    std::string sArrived;
    // The blocking reader needs a thread of its own, because this thread has to keep running the
    // port for the rest of the payload to go out.
    std::thread reader([&] { sArrived = ReceiveUpTo(connection.m_Peer, data.size()); });
    const bool bSent = RunUntilReports(1);
    // Joined before the ASSERT: a failed ASSERT leaves the function, and destroying a thread that
    // is still joinable ends the process.
    reader.join();
    ASSERT_TRUE(bSent);
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Sent);
    EXPECT_EQ(Reports()[0].nError, 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole payload.
    EXPECT_TRUE(sArrived == data) << sArrived.size() << " bytes arrived";
}

// What the peer's close or reset comes to, after the data it sent first.
struct CEndCase {
    const char* pszName;
    bool bReset;
    const char* pszData;
    // An orderly close is a receive report with no data and error 0; a reset is one with no data
    // and WSAECONNRESET.
    int nExpectedError;
};

// WithParamInterface and not TestWithParam, because EventPortTest already derives from
// testing::Test and a second such base would be ambiguous.
class EventPortEnd : public EventPortTest, public testing::WithParamInterface<CEndCase> {};

TEST_P(EventPortEnd, DataFirstThenTheEnd) {
    const CEndCase& end = GetParam();
    CServedConnection connection(m_Port, m_Recorder);
    const std::string sData = end.pszData;
    if (!sData.empty()) {
        SendAll(connection.m_Peer, sData);
    }
    if (end.bReset) {
        // Has to come before Close, since it decides whether that Close sends a reset or an
        // orderly end.
        ASSERT_TRUE(ResetsOnClose(connection.m_Peer));
    }
    // Asking for two bytes at a time splits "hello" into at least three reports, so the end has to
    // wait until all the data has been taken. The handler below may be set after this call, as
    // reports come only once the port runs.
    connection.m_Socket.Receive(2);
    connection.m_Peer.Close();
    std::string sReceived;
    bool bEnded = false;
    m_Recorder.m_Then = [&](const CReport& report) {
        // Both kinds of end carry no data. No further receive is started then, so nothing more
        // should come.
        if (report.sData.empty()) {
            bEnded = true;
            return;
        }
        sReceived += report.sData;
        connection.m_Socket.Receive(2);
    };
    ASSERT_TRUE(RunUntil([&] { return bEnded; }));
    const CReport& last = Reports().back();
    EXPECT_EQ(last.nError, end.nExpectedError);
    if (!end.bReset) {
        EXPECT_EQ(sReceived, sData);  // a reset may throw unread data away
    }
    RunQuietly();
    EXPECT_EQ(Reports().back().nError, end.nExpectedError) << "nothing after the end";
}

INSTANTIATE_TEST_SUITE_P(Ends, EventPortEnd,
                         testing::Values(CEndCase{"OrderlyClose", false, "", 0},
                                         CEndCase{"OrderlyCloseAfterData", false, "hello", 0},
                                         CEndCase{"Reset", true, "", WSAECONNRESET}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(EventPortTest, ASendToAResetPeerFails) {
    CServedConnection connection(m_Port, m_Recorder);
    ASSERT_TRUE(ResetsOnClose(connection.m_Peer));
    // The pending receive makes the reset visible. Once it has been reported, the send below meets
    // a connection known to be dead and does not race with the reset.
    connection.m_Socket.Receive(16);
    connection.m_Peer.Close();
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].nError, WSAECONNRESET);
    const std::string data = Payload(64 * 1024);
    connection.m_Socket.Send(reinterpret_cast<const BYTE*>(data.data()), 64 * 1024);
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(Reports()[1].eKind, CReport::EKind::Sent);
    // The reset was already reported to the receive, so the code a later send gets is left open
    // and only its failure is required.
    EXPECT_NE(Reports()[1].nError, 0);
}

// --- Connect ------------------------------------------------------------------

// A socket of the port's, not yet connected.
SOCKET NewStreamSocket() {
    // The plain handle belongs to nobody until the caller attaches it to a CEventSocket.
    const SOCKET hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(hSocket, INVALID_SOCKET);
    return hSocket;
}

// bRoundFirst: the port has seen the unconnected socket's readiness before
// the connect starts.
class EventPortConnect : public EventPortTest, public testing::WithParamInterface<bool> {};

TEST_P(EventPortConnect, ConnectsAndThenCarriesData) {
    CWSocket listener;
    ListenOnLoopback(listener);
    CEventSocket socket(m_Port, m_Recorder);
    ASSERT_TRUE(socket.Attach(NewStreamSocket()));
    if (GetParam()) {
        // The condition is never true, so this runs the port for 100 ms and the false it returns
        // is expected. Whatever readiness the idle socket shows must not turn into a report.
        RunUntil([] { return false; }, milliseconds(100));
        ASSERT_TRUE(Reports().empty());
    }
    const sockaddr_in address = LoopbackAddress(LocalPort(listener.GetHandle()));
    socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Connected);
    EXPECT_EQ(Reports()[0].nError, 0);
    // The system completes the handshake from the listener's queue, which is why Connected could
    // be reported before this Accept.
    CWSocket accepted;
    sockaddr_storage peer{};
    int nPeerLength = sizeof peer;
    listener.Accept(accepted, reinterpret_cast<sockaddr*>(&peer), &nPeerLength);
    // The address the accepted side sees must be the served socket's own, which proves that the
    // two are ends of one connection.
    EXPECT_EQ(PeerAddressText(accepted.GetHandle()), LocalAddressText(socket.GetHandle()));
    static const BYTE hello[] = {'h', 'i'};
    socket.Send(hello, 2);
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(ReceiveUpTo(accepted, 2), "hi");
}

INSTANTIATE_TEST_SUITE_P(Starts, EventPortConnect, testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterARound" : "AtOnce"; });

TEST_F(EventPortTest, AConnectToAClosedPortIsRefused) {
    unsigned nPort = 0;
    {
        // The listener only supplies a port number. It closes at the end of the block, so the
        // connect finds nobody there.
        CWSocket listener;
        ListenOnLoopback(listener);
        nPort = LocalPort(listener.GetHandle());
    }
    CEventSocket socket(m_Port, m_Recorder);
    ASSERT_TRUE(socket.Attach(NewStreamSocket()));
    const sockaddr_in address = LoopbackAddress(nPort);
    socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Connected);
    // A failed connect is reported as Connected too; the error tells the two apart.
    EXPECT_EQ(Reports()[0].nError, WSAECONNREFUSED);
}

// The listener's queue holds one connection that nobody accepts, so a further
// connect gets no answer; the driver's time-out closes it, and nothing of it
// is reported after.
TEST_F(EventPortTest, AnUnansweredConnectEndsUnreportedWhenItsTimerClosesIt) {
    CWSocket listener;
    listener.SetLocalBindAddress("127.0.0.1");
    listener.CreateBound(0, SOCK_STREAM, AF_INET);
    listener.Listen(0);
    const unsigned nPort = LocalPort(listener.GetHandle());
    // Must live until the end of the test, as it is what occupies the listener's queue.
    CWSocket filler;
    ConnectToLoopback(filler, nPort);

    CEventSocket socket(m_Port, m_Recorder);
    ASSERT_TRUE(socket.Attach(NewStreamSocket()));
    bool bTimedOut = false;
    // The callback closes a socket whose connect is still under way, from inside the port's own
    // round. The timer is declared after the socket its callback uses and is therefore destroyed
    // first.
    CEventTimer timer(m_Port, [&] {
        bTimedOut = true;
        socket.Close();
    });
    const sockaddr_in address = LoopbackAddress(nPort);
    socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    timer.Start(200);
    EXPECT_TRUE(timer.IsArmed());
    ASSERT_TRUE(RunUntil([&] { return bTimedOut; }));
    // Falling due disarms the timer by itself, with no Cancel.
    EXPECT_FALSE(timer.IsArmed());
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    // Keeps the port running after the close, so that a late outcome of the connect would show up
    // as a report.
    RunQuietly();
    EXPECT_TRUE(Reports().empty());
}

// --- Forward ------------------------------------------------------------------

// A relay of one direction: from m_In's served socket to m_Out's, a piece
// at a time, each started when the one before is delivered; the reader of
// m_Out's peer starts once a piece has had to wait for it.
class EventPortForward : public EventPortTest, public testing::WithParamInterface<int> {
  protected:
    // Only Delivered starts the next piece. After Held the port still has the piece and reports
    // Delivered once it has gone out, so starting another then would put two forwards in flight.
    // Ended and Failed start nothing more.
    void Relay() {
        m_Recorder.m_Then = [&](const CReport& report) {
            ASSERT_EQ(report.eKind, CReport::EKind::Forwarded);
            // The source socket makes the report even when the destination caused the outcome.
            EXPECT_EQ(report.pSocket, &m_In.m_Socket);
            m_Forwards.push_back(report.eForward);
            if (report.eForward == EForward::Delivered) {
                m_In.m_Socket.Forward(m_Out.m_Socket, GetParam());
            } else if (report.eForward == EForward::Ended) {
                // Passes the end of the stream on. Without it a reader at m_Out's peer that asks
                // for more than was sent would wait for ever.
                EXPECT_TRUE(m_Out.m_Socket.Shutdown());
            }
        };
        m_In.m_Socket.Forward(m_Out.m_Socket, GetParam());
    }
    // Looks through the whole history, because Held is usually followed by other outcomes before
    // the condition is checked again.
    bool Saw(EForward eWhat) const {
        for (EForward e : m_Forwards) {
            if (e == eWhat) {
                return true;
            }
        }
        return false;
    }

    CServedConnection m_In{m_Port, m_Recorder};
    CServedConnection m_Out{m_Port, m_Recorder, true};
    std::vector<EForward> m_Forwards;
};

TEST_P(EventPortForward, APieceWaitsForTheSlowReaderAndAllArrivesInOrder) {
    const std::string data = Payload(LARGE_PAYLOAD);
    // SendAll blocks once the buffers are full, and only the relay on this thread empties them, so
    // the writer must run beside it.
    std::thread writer([&] {
        SendAll(m_In.m_Peer, data);
        m_In.m_Peer.Shutdown(SD_SEND);
    });
    Relay();
    // Nobody reads yet, so the relay has to come to a halt. The result is kept and asserted only
    // after both threads are joined, since leaving the test with a running thread would end the
    // process.
    const bool bHeld = RunUntil([&] { return Saw(EForward::Held); });
    std::string sArrived;
    // Asking for one byte more than was sent makes the reader go on to the end of the stream, and
    // would show a byte delivered twice.
    std::thread reader([&] { sArrived = ReceiveUpTo(m_Out.m_Peer, data.size() + 1); });
    const bool bEnded = RunUntil([&] { return Saw(EForward::Ended) || Saw(EForward::Failed); });
    reader.join();
    writer.join();
    ASSERT_TRUE(bHeld);
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(m_Forwards.back(), EForward::Ended);
    EXPECT_FALSE(Saw(EForward::Failed));
    size_t nFirstHeld = 0;
    // Ends because bHeld was asserted above, so the list has a Held entry.
    while (m_Forwards[nFirstHeld] != EForward::Held) {
        ++nFirstHeld;
    }
    bool bDeliveredAfter = false;
    for (size_t i = nFirstHeld; i < m_Forwards.size(); ++i) {
        bDeliveredAfter = bDeliveredAfter || m_Forwards[i] == EForward::Delivered;
    }
    EXPECT_TRUE(bDeliveredAfter) << "the held piece was delivered once the reader read";
    EXPECT_TRUE(sArrived == data) << sArrived.size() << " bytes arrived";
}

TEST_P(EventPortForward, ThePeersCloseEndsTheForwardAfterItsData) {
    // Data and close are both waiting before the relay starts, so it meets them together and must
    // still deliver the data first.
    SendAll(m_In.m_Peer, "last words");
    m_In.m_Peer.Close();
    Relay();
    ASSERT_TRUE(RunUntil([&] { return Saw(EForward::Ended) || Saw(EForward::Failed); }));
    EXPECT_EQ(m_Forwards.back(), EForward::Ended);
    EXPECT_TRUE(Saw(EForward::Delivered));
    // The limit of 100 is far above the ten bytes sent, so the read returns only at the end of the
    // stream, which the relay's Shutdown supplies.
    EXPECT_EQ(ReceiveUpTo(m_Out.m_Peer, 100), "last words");  // and then the end of the stream
}

TEST_P(EventPortForward, AResetDestinationFailsTheForward) {
    ASSERT_TRUE(ResetsOnClose(m_Out.m_Peer));
    m_Out.m_Peer.Close();
    const std::string data = Payload(256 * 1024);
    std::thread writer([&] {
        // CodeOf catches the exception of a send cut short. Escaping from the thread function, it
        // would end the process.
        CodeOf([&] { SendAll(m_In.m_Peer, data); });  // the relay may stop taking
    });
    Relay();
    const bool bFailed = RunUntil([&] { return Saw(EForward::Failed); });
    // Must precede the join: the writer may be blocked in a send that nobody takes any more, and
    // closing its other end releases it.
    m_In.m_Socket.Close();  // the writer's peer goes, so the writer ends
    writer.join();
    ASSERT_TRUE(bFailed);
    EXPECT_EQ(m_Forwards.back(), EForward::Failed);
    // Which error a reset destination gives is left open, since it may depend on when the reset is
    // noticed.
    EXPECT_NE(Reports().back().nError, 0);
}

// The small size cuts the payload into many forwards, the large one lets a single forward carry up
// to 64 KB.
INSTANTIATE_TEST_SUITE_P(Pieces, EventPortForward, testing::Values(512, 64 * 1024),
                         [](const auto& info) { return "Piece" + std::to_string(info.param); });

// --- Timers and posted tasks --------------------------------------------------

TEST_F(EventPortTest, TimersFallDueInTheOrderOfTheirTimes) {
    std::vector<int> fired;
    CEventTimer late(m_Port, [&] { fired.push_back(30); });
    CEventTimer early(m_Port, [&] { fired.push_back(10); });
    CEventTimer middle(m_Port, [&] { fired.push_back(20); });
    CEventTimer cancelled(m_Port, [&] { fired.push_back(-1); });
    // Started in another order than they fall due: 90, 40, 30 and 60 ms. The expected 10, 20, 30
    // therefore comes from the times and not from the calls.
    late.Start(90);
    cancelled.Start(40);
    early.Start(30);
    middle.Start(60);
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.IsArmed());
    ASSERT_TRUE(RunUntil([&] { return fired.size() >= 3; }));
    // Runs on so that a cancelled timer that still fell due would add its -1 to the list.
    RunQuietly();
    EXPECT_EQ(fired, (std::vector<int>{10, 20, 30}));
    EXPECT_FALSE(late.IsArmed());
}

TEST_F(EventPortTest, ATimerRestartedFromATaskFallsDueAtItsNewTime) {
    int nFired = 0;
    CEventTimer timer(m_Port, [&] { ++nFired; });
    // The longest finite time, some 49 days. If the port went on waiting by this first due time,
    // the restart would never be seen within the limit.
    timer.Start(INFINITE - 1);  // the restart replaces this
    // The task runs inside the port's wait, so the new time must be taken into account by a port
    // that is already at work.
    ASSERT_TRUE(m_Port.Post([&] { timer.Start(20); }));
    ASSERT_TRUE(RunUntil([&] { return nFired > 0; }));
    EXPECT_FALSE(timer.IsArmed());
    ASSERT_TRUE(m_Port.Post([&] { timer.Start(INFINITE); }));  // disarms
    RunQuietly();
    EXPECT_EQ(nFired, 1);
    EXPECT_FALSE(timer.IsArmed());
}

TEST_F(EventPortTest, ATimerThatRestartsItselfFallsDueAgain) {
    int nFired = 0;
    // Declared before it is filled, because the callback refers to the timer that holds it. The
    // callback first runs after the assignment.
    std::unique_ptr<CEventTimer> pTimer;
    pTimer = std::make_unique<CEventTimer>(m_Port, [&] {
        // The first two runs start the timer again and the third does not, so a callback may
        // re-arm its own timer while it is being run.
        if (++nFired < 3) {
            pTimer->Start(5);
        }
    });
    pTimer->Start(5);
    ASSERT_TRUE(RunUntil([&] { return nFired >= 3; }));
}

TEST_F(EventPortTest, APostFromAnotherThreadWakesAWaitWithoutLimit) {
    std::atomic<bool> bRan{false};
    std::thread poster([&] {
        // Gives the main thread time to enter its wait, so that the post has to wake it.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_TRUE(m_Port.Post([&] { bRan = true; }));
    });
    // A wait may return before the task has run, so it is repeated a bounded number of times. With
    // INFINITE, only the post can bring the test on.
    for (int i = 0; i < 100 && !bRan; ++i) {
        ASSERT_TRUE(m_Port.Wait(INFINITE));
    }
    poster.join();
    EXPECT_TRUE(bRan);
}

TEST_F(EventPortTest, TasksRunInTheOrderPostedAlsoFromManyThreads) {
    constexpr int TASKS = 500;
    // Needs no lock: the posting threads only queue the tasks, and the tasks themselves run on
    // this thread.
    std::vector<int> ran[2];
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < TASKS; ++i) {
                EXPECT_TRUE(m_Port.Post([&, t, i] { ran[t].push_back(i); }));
            }
        });
    }
    for (std::thread& poster : posters) {
        // All posters are done before the port first runs, so 1000 tasks have queued up by then
        // and none may be dropped.
        poster.join();
    }
    ASSERT_TRUE(RunUntil([&] { return ran[0].size() + ran[1].size() >= 2 * TASKS; }));
    for (const std::vector<int>& order : ran) {
        ASSERT_EQ(order.size(), static_cast<size_t>(TASKS));
        // Order is checked for each poster on its own. How the tasks of the two threads mix is not
        // fixed.
        for (int i = 0; i < TASKS; ++i) {
            EXPECT_EQ(order[static_cast<size_t>(i)], i);
        }
    }
}

// --- Close, destruction and Detach ----------------------------------------------

TEST_F(EventPortTest, NothingIsReportedAfterClose) {
    CServedConnection connection(m_Port, m_Recorder, true);
    const std::string data = Payload(LARGE_PAYLOAD);
    connection.m_Socket.Receive(16);
    // Together with the receive above, this leaves one operation pending in each direction when
    // Close comes, and both must end without a report.
    connection.m_Socket.Send(reinterpret_cast<const BYTE*>(data.data()), LARGE_PAYLOAD);
    connection.m_Socket.Close();
    EXPECT_EQ(connection.m_Socket.GetHandle(), INVALID_SOCKET);
    // The peer's end is still open, so this puts something on the wire that a forgotten receive
    // could react to.
    SendAll(connection.m_Peer, "late");
    RunQuietly();
    EXPECT_TRUE(Reports().empty());
}

// Two sockets with data in the same round: the handler of the first report
// closes or destroys the other, whose readiness may be in the same batch.
class EventPortCloseInRound : public EventPortTest, public testing::WithParamInterface<bool> {};

TEST_P(EventPortCloseInRound, TheOtherSocketIsNotReported) {
    const bool bDestroy = GetParam();
    auto pFirst = std::make_unique<CServedConnection>(m_Port, m_Recorder);
    auto pSecond = std::make_unique<CServedConnection>(m_Port, m_Recorder);
    // Taken before the handler can destroy a connection. In the handler the pointers are compared
    // first, and only the socket that did not report is touched.
    CEventSocket* const pSockets[] = {&pFirst->m_Socket, &pSecond->m_Socket};
    m_Recorder.m_Then = [&](const CReport& report) {
        for (CEventSocket* pSocket : pSockets) {
            if (pSocket == report.pSocket) {
                continue;
            }
            // Destroying goes one step further than closing: the port must not use what it noted
            // about that socket earlier in the same round.
            if (bDestroy) {
                (pSocket == &pFirst->m_Socket ? pFirst : pSecond).reset();
            } else {
                pSocket->Close();
            }
        }
    };
    pFirst->m_Socket.Receive(16);
    pSecond->m_Socket.Receive(16);
    SendAll(pFirst->m_Peer, "one");
    SendAll(pSecond->m_Peer, "two");
    std::this_thread::sleep_for(milliseconds(50));  // both in one batch, mostly
    ASSERT_TRUE(RunUntilReports(1));
    RunQuietly();
    // Which of the two comes first is open, but it must be the only one.
    EXPECT_EQ(Reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, EventPortCloseInRound, testing::Bool(),
                         [](const auto& info) { return info.param ? "Destroyed" : "Closed"; });

TEST_F(EventPortTest, DetachGivesTheSocketBackOpenAndUnreported) {
    CServedConnection connection(m_Port, m_Recorder);
    connection.m_Socket.Receive(16);
    SendAll(connection.m_Peer, "before");
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].sData, "before");
    // Kept to compare, as the CEventSocket no longer knows the handle once it is detached.
    const SOCKET hHeld = connection.m_Socket.GetHandle();
    const SOCKET hDetached = connection.m_Socket.Detach();
    EXPECT_EQ(hDetached, hHeld);
    EXPECT_EQ(connection.m_Socket.GetHandle(), INVALID_SOCKET);
    // A second Detach has nothing to give and says so, so a handle cannot be handed out twice.
    EXPECT_EQ(connection.m_Socket.Detach(), INVALID_SOCKET);
    // Takes over the handle, which no longer has an owner after Detach.
    CWSocket detached;
    detached.Attach(hDetached);
    SendAll(connection.m_Peer, "after");
    // The data is waiting at the socket while the port runs. The unchanged count shows that the
    // port has stopped watching it, and the read below that it consumed nothing.
    RunQuietly();
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_EQ(ReceiveUpTo(detached, 5), "after");
    SendAll(detached, "back");
    EXPECT_EQ(ReceiveUpTo(connection.m_Peer, 4), "back");
}

// --- The owning thread ------------------------------------------------------------

// Once Wait has run on a thread, a call of the port's from another thread
// ends the process in a debug build, naming the call.
struct OwnerCase {
    const char* pszName;
    // The name that the message of the ended process must contain, followed by the text given at
    // EXPECT_DEATH.
    const char* pszCall;
    // Gets all three objects so that every row has the same signature; each uses just the one it
    // calls.
    std::function<void(CServedConnection&, CEventTimer&, CEventPort&)> fnCall;
};

class EventPortOwner : public EventPortTest, public testing::WithParamInterface<OwnerCase> {};

TEST_P(EventPortOwner, ACallFromAnotherThreadEndsTheProcess) {
#ifndef VARNEL_CHECK_OWNERS
    GTEST_SKIP() << "the checks are compiled out of this build";
#else
    // In this style the child process runs the test again from its start instead of going on from
    // a fork, which matters because the call under test starts a thread. The setup below is thus
    // repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CServedConnection connection(m_Port, m_Recorder);
    CEventTimer timer(m_Port, [] {});
    connection.m_Socket.Receive(1);  // any thread may set up before the first Wait
    timer.Start(60000);
    // The first wait ties the port to this thread. Without it the calls from the other thread
    // would still count as setup.
    ASSERT_TRUE(m_Port.Wait(0));
    const OwnerCase& c = GetParam();
    // The thread is joined, so a call that passes the check lets the statement finish, and
    // EXPECT_DEATH then fails because the process lived on.
    const auto call = [&] { std::thread([&] { c.fnCall(connection, timer, m_Port); }).join(); };
    EXPECT_DEATH(call(), std::string(c.pszCall) + " called from a thread that does not own");
#endif
}

// Post is absent on purpose: it is the call meant for other threads, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Calls, EventPortOwner,
    testing::Values(
        OwnerCase{"Wait", "CEventPort::Wait",
                  [](CServedConnection&, CEventTimer&, CEventPort& port) { port.Wait(0); }},
        OwnerCase{"Receive", "CEventSocket::Receive",
                  [](CServedConnection& c, CEventTimer&, CEventPort&) { c.m_Socket.Receive(1); }},
        OwnerCase{
            "Send", "CEventSocket::Send",
            [](CServedConnection& c, CEventTimer&, CEventPort&) { c.m_Socket.Send(nullptr, 0); }},
        OwnerCase{"Close", "CEventSocket::Close",
                  [](CServedConnection& c, CEventTimer&, CEventPort&) { c.m_Socket.Close(); }},
        OwnerCase{"TimerStart", "CEventTimer::Start",
                  [](CServedConnection&, CEventTimer& t, CEventPort&) { t.Start(1000); }},
        OwnerCase{"TimerCancel", "CEventTimer::Cancel",
                  [](CServedConnection&, CEventTimer& t, CEventPort&) { t.Cancel(); }}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return info.param.pszName; });

TEST_F(EventPortTest, APostFromAnotherThreadIsNoOwnersCall) {
    ASSERT_TRUE(m_Port.Wait(0));
    std::atomic<bool> bRan{false};
    // The temporary thread is joined at once, so the task is already queued when the port runs
    // again on the owner's thread.
    std::thread([&] { EXPECT_TRUE(m_Port.Post([&] { bRan = true; })); }).join();
    ASSERT_TRUE(RunUntil([&] { return bRan.load(); }));
}

// A cancelled receive still reports, and no byte is lost to it: those that
// came after it are the next operation's.
TEST_F(EventPortTest, ACancelledReceiveReportsAndLeavesTheBytesForTheNext) {
    CServedConnection connection(m_Port, m_Recorder);
    connection.m_Socket.Receive(16);
    // Runs the port with the receive pending and no data there, so the cancel meets an operation
    // that is really waiting.
    RunUntil([] { return false; }, milliseconds(50));
    connection.m_Socket.CancelReceive();
    // Unlike Close, which drops an operation silently, a cancel ends it with a report, so the
    // handler can rely on one for each receive.
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(Reports()[0].eKind, CReport::EKind::Received);
    EXPECT_EQ(Reports()[0].nError, WSA_OPERATION_ABORTED);
    SendAll(connection.m_Peer, "kept");
    // No receive is pending now, so the bytes must stay with the socket and cause no report.
    RunQuietly();
    EXPECT_EQ(Reports().size(), 1u);
    connection.m_Socket.Receive(16);
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(Reports()[1].sData, "kept");
}

// --- Datagrams and accepts -------------------------------------------------------

// A datagram socket of the port's on 127.0.0.1, and a blocking one of the
// test's that talks to it.
struct CServedDatagrams {
    CServedDatagrams(CEventPort& port, IEventHandler& handler) : m_Socket(port, handler) {
        // Used only to create and bind. The handle then moves to m_Socket, and this object has
        // nothing left to close.
        CWSocket socket;
        const sockaddr_in any = LoopbackAddress(0);
        socket.Create(SOCK_DGRAM, 0, AF_INET);
        socket.Bind(reinterpret_cast<const sockaddr*>(&any), sizeof any);
        // Read after Bind, which chose the port, and before Detach, after which the handle can no
        // longer be had from here.
        m_Address = LoopbackAddress(LocalPort(socket.GetHandle()));
        EXPECT_TRUE(m_Socket.Attach(socket.Detach()));
        m_Peer.Create(SOCK_DGRAM, 0, AF_INET);
        m_Peer.Bind(reinterpret_cast<const sockaddr*>(&any), sizeof any);
        m_nPeerPort = LocalPort(m_Peer.GetHandle());
    }
    void SendFromPeer(const std::string& data) {
        m_Peer.SendTo(data.data(), static_cast<int>(data.size()),
                      reinterpret_cast<const sockaddr*>(&m_Address), sizeof m_Address);
    }
    std::string ReceiveAtPeer() {
        std::string data(65536, '\0');
        if (!WaitReadable(m_Peer, 10000)) {
            // Bounded so that a lost answer fails the comparison and does not hang the test. The
            // text differs from an empty datagram, which comes back as an empty string.
            return "(nothing)";
        }
        sockaddr_in from{};
        int nFromLength = sizeof from;
        const int n = m_Peer.ReceiveFrom(data.data(), static_cast<int>(data.size()),
                                         reinterpret_cast<sockaddr*>(&from), &nFromLength);
        data.resize(static_cast<size_t>(n));
        return data;
    }

    CEventSocket m_Socket;
    sockaddr_in m_Address{};
    CWSocket m_Peer;
    unsigned m_nPeerPort = 0;
};

// Each datagram whole, with its source, in the order sent; the next taken
// when the handler asks for it from its report; answers go straight out.
TEST_F(EventPortTest, DatagramsArriveWholeWithTheirSourceAndAnswersGoOut) {
    CServedDatagrams datagrams(m_Port, m_Recorder);
    // The empty one must not be taken for an end of the stream, and the large one must come in a
    // single report.
    const std::vector<std::string> sent = {"one", "", Payload(60000), "four"};
    m_Recorder.m_Then = [&](const CReport& report) {
        // The current report is already in the list when this runs. With four datagrams, the
        // reports that make it 1, 2 and 3 long ask for another, and the fourth does not.
        if (Reports().size() < sent.size()) {
            datagrams.m_Socket.ReceiveFrom(65536);
        }
        const sockaddr_in peer = LoopbackAddress(report.nFromPort);
        // Unlike Send, this gives its result at once and makes no report. The final count, one
        // report for each datagram received, depends on that.
        EXPECT_TRUE(datagrams.m_Socket.SendTo(reinterpret_cast<const BYTE*>(report.sData.data()),
                                              static_cast<int>(report.sData.size()),
                                              reinterpret_cast<const sockaddr*>(&peer),
                                              sizeof peer));
    };
    datagrams.m_Socket.ReceiveFrom(65536);
    for (const std::string& data : sent) {
        datagrams.SendFromPeer(data);
    }
    ASSERT_TRUE(RunUntilReports(sent.size()));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(Reports()[i].eKind, CReport::EKind::ReceivedFrom);
        EXPECT_EQ(Reports()[i].nError, 0);
        EXPECT_EQ(Reports()[i].sData, sent[i]) << i;
        EXPECT_EQ(Reports()[i].nFromPort, datagrams.m_nPeerPort);
        EXPECT_EQ(datagrams.ReceiveAtPeer(), sent[i]) << i;
    }
    RunQuietly();
    // Checks that neither the answers nor the idle socket added reports of their own.
    EXPECT_EQ(Reports().size(), sent.size());
}

// Too long for what was asked: that one is lost with WSAEMSGSIZE, the next
// comes whole.
TEST_F(EventPortTest, ADatagramLongerThanAskedForFailsAndTheNextArrives) {
    CServedDatagrams datagrams(m_Port, m_Recorder);
    m_Recorder.m_Then = [&](const CReport&) {
        // Asks again after the failed report, which shows that a datagram too long ends only its
        // own receive and leaves the socket usable.
        if (Reports().size() == 1) {
            datagrams.m_Socket.ReceiveFrom(16);
        }
    };
    datagrams.m_Socket.ReceiveFrom(16);
    // With 100 bytes against the 16 asked for, the rest is dropped and must not turn up at the
    // front of the next report.
    datagrams.SendFromPeer(Payload(100));
    datagrams.SendFromPeer("short");
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(Reports()[0].nError, WSAEMSGSIZE);
    EXPECT_EQ(Reports()[1].nError, 0);
    EXPECT_EQ(Reports()[1].sData, "short");
}

TEST_F(EventPortTest, ADatagramToTheUnspecifiedNetworkIsRefused) {
    CServedDatagrams datagrams(m_Port, m_Recorder);
    for (const uint32_t nHost : {0x00000000u, 0x00010203u}) {
        sockaddr_in to = LoopbackAddress(datagrams.m_nPeerPort);
        to.sin_addr.s_addr = htonl(nHost);
        static const BYTE data[] = {'x'};
        EXPECT_FALSE(
            datagrams.m_Socket.SendTo(data, 1, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    }
}

// Each connection with its peer's address, as a socket that carries data.
TEST_F(EventPortTest, AcceptTakesEachConnectionWithItsPeer) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const unsigned nPort = LocalPort(listener.GetHandle());
    CEventSocket listening(m_Port, m_Recorder);
    ASSERT_TRUE(listening.Attach(listener.Detach()));
    // A single Accept takes a single connection, so the first report asks for the second.
    m_Recorder.m_Then = [&](const CReport&) {
        if (Reports().size() < 2) {
            listening.Accept();
        }
    };
    listening.Accept();
    CWSocket callers[2];
    for (CWSocket& caller : callers) {
        // Both connects complete in the listener's queue although the port is not being run yet.
        ConnectToLoopback(caller, nPort);
    }
    ASSERT_TRUE(RunUntilReports(2));
    for (size_t i = 0; i < 2; ++i) {
        const CReport& report = Reports()[i];
        EXPECT_EQ(report.eKind, CReport::EKind::Accepted);
        ASSERT_EQ(report.nError, 0);
        ASSERT_NE(report.hAccepted, INVALID_SOCKET);
        // The connections come out of the queue in the order they were made, so report i belongs
        // to caller i.
        EXPECT_EQ(report.nFromPort, LocalPort(callers[i].GetHandle()));
        CWSocket accepted;
        // The handle in the report has no owner yet; attaching it here sees to it that it is
        // closed.
        accepted.Attach(report.hAccepted);
        SendAll(accepted, "taken");
        EXPECT_EQ(ReceiveUpTo(callers[i], 5), "taken");
    }
}

// Where ports may share a listener, each connection goes to one of them as a
// non-blocking socket, and untying leaves the listener open; elsewhere the
// tie is refused.
TEST_F(EventPortTest, ASharedListenerGivesEachConnectionToOnePort) {
    CWSocket listener;
    ListenOnLoopback(listener);
    const unsigned nPort = LocalPort(listener.GetHandle());
    // Where listeners are not shared the refusal itself is the result to check, and the rest of
    // the test does not apply.
    if (!CEventSocket::SharesListeners()) {
        CEventSocket listening(m_Port, m_Recorder);
        EXPECT_FALSE(listening.AttachShared(listener.GetHandle()));
        EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
        return;
    }
    CEventPort other;
    ASSERT_TRUE(other.Create());
    CEventSocket first(m_Port, m_Recorder);
    CEventSocket second(other, m_Recorder);
    ASSERT_TRUE(first.AttachShared(listener.GetHandle()));
    // Both ports are tied to the same handle, which stays the property of listener.
    ASSERT_TRUE(second.AttachShared(listener.GetHandle()));
    // Two sockets report to this one recorder, so the next accept goes to whichever of them took
    // the connection.
    m_Recorder.m_Then = [](const CReport& report) { report.pSocket->Accept(); };
    first.Accept();
    second.Accept();
    constexpr size_t CALLERS = 4;
    CWSocket callers[CALLERS];
    // Compared as sets, since neither the order of the reports nor the port that gets a connection
    // is fixed.
    std::set<unsigned> expected;
    for (CWSocket& caller : callers) {
        ConnectToLoopback(caller, nPort);
        expected.insert(LocalPort(caller.GetHandle()));
    }
    const auto end = std::chrono::steady_clock::now() + ARRIVAL;
    // RunUntil drives m_Port alone, so this loop runs the two ports in turn, 10 ms each, and sets
    // the recorder's waiting flag around them itself.
    while (Reports().size() < CALLERS && std::chrono::steady_clock::now() < end) {
        m_Recorder.m_bWaiting = true;
        EXPECT_TRUE(m_Port.Wait(10));
        EXPECT_TRUE(other.Wait(10));
        m_Recorder.m_bWaiting = false;
    }
    std::set<unsigned> taken;
    for (const CReport& report : Reports()) {
        ASSERT_EQ(report.nError, 0);
        taken.insert(report.nFromPort);
        CWSocket accepted;
        accepted.Attach(report.hAccepted);
        char byte = 0;
        // The caller has sent nothing, so a non-blocking socket fails at once. A blocking one
        // would hang here.
        EXPECT_EQ(recv(accepted.GetHandle(), &byte, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    // Together with the sets being equal, this shows that no connection was reported by both
    // ports.
    EXPECT_EQ(Reports().size(), CALLERS);
    EXPECT_EQ(taken, expected);
    // Both untie the same handle in turn. Had the first closed it, asking for its port below would
    // fail.
    EXPECT_EQ(first.Detach(), listener.GetHandle());
    EXPECT_EQ(second.Detach(), listener.GetHandle());
    EXPECT_EQ(LocalPort(listener.GetHandle()), nPort);
}

// A closed socket reports no datagram and no connection that came for it.
TEST_F(EventPortTest, NothingIsTakenAfterClose) {
    CServedDatagrams datagrams(m_Port, m_Recorder);
    CWSocket listener;
    ListenOnLoopback(listener);
    const unsigned nPort = LocalPort(listener.GetHandle());
    CEventSocket listening(m_Port, m_Recorder);
    ASSERT_TRUE(listening.Attach(listener.Detach()));
    datagrams.m_Socket.ReceiveFrom(65536);
    listening.Accept();
    // Lets both operations settle into waiting, so that the closes below have something to undo.
    RunUntil([] { return false; }, milliseconds(50));
    datagrams.m_Socket.Close();
    listening.Close();
    datagrams.SendFromPeer("late");
    CWSocket caller;
    caller.Create(SOCK_STREAM, 0, AF_INET);
    const sockaddr_in address = LoopbackAddress(nPort);
    // The listening socket was closed through the port, so the connect must fail. Which code it
    // gets is left open.
    EXPECT_NE(CodeOf([&] {
                  caller.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
              }),
              0);
    RunQuietly();
    EXPECT_TRUE(Reports().empty());
}

}  // namespace
