// What the Linux layer guarantees beyond Win32: a socket whose close has been
// reported never signals again (Winsock raises FD_READ after every receive
// while a closed socket stays readable); a descriptor closed behind the
// selection's back, which only a system whose sockets are descriptors allows;
// and a connect whose SYN is dropped, which only Linux's accept queue shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "net/Platform.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWaitableTimer.h"
#include "test_socket_pair.h"
#include "tests/CUnansweredPort.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr DWORD QUIET_MS = 200;
constexpr DWORD ARRIVAL_MS = 5000;

// The timed read's pattern: it never enumerates, it polls and receives after
// each wake-up, and a read that wants more bytes than the closed client sent
// must end by its timer.
TEST(EventSelectLinux, AClosedClientDoesNotMakeTheReadSpin) {
    CLoopbackPair pair;
    CEvent event;
    ASSERT_EQ(WSAEventSelect(pair.m_Server.GetHandle(), event, FD_READ | FD_CLOSE), 0);
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true, nullptr, nullptr));
    CEvent stop;
    pair.m_Client.Send("\x05\x01", 2, 0);
    pair.m_Client.Close();
    std::this_thread::sleep_for(milliseconds(100));  // lets the close arrive with the data
    const HANDLE handles[] = {event, timer.m_hTimer, stop};
    int nWakeUps = 0, nReceived = 0, nEmptyReceives = 0;
    DWORD dwResult = WAIT_FAILED;
    const auto start = steady_clock::now();
    for (int nPass = 0; nPass < 20; ++nPass) {
        ASSERT_TRUE(timer.SetRelativeDueTime(300, nullptr, nullptr, false));
        dwResult = WaitForMultipleObjects(3, handles, FALSE, ARRIVAL_MS);
        if (dwResult != WAIT_OBJECT_0) {
            break;
        }
        ++nWakeUps;
        if (WaitReadable(pair.m_Server, 0)) {
            char buffer[16];
            const int n = pair.m_Server.Receive(buffer, sizeof buffer, 0);
            nReceived += n;
            nEmptyReceives += n == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(dwResult, WAIT_OBJECT_0 + 1);  // the timer ended it
    EXPECT_EQ(nReceived, 2);
    EXPECT_LE(nWakeUps, 3);
    EXPECT_LE(nEmptyReceives, 1);
    EXPECT_GE(steady_clock::now() - start, milliseconds(290));
}

TEST(EventSelectLinux, ADescriptorClosedBehindTheSelectionIsReportedOnceAndNeverSpins) {
    CLoopbackPair pair;
    CEvent event;
    ASSERT_EQ(WSAEventSelect(pair.m_Server.GetHandle(), event, FD_READ | FD_CLOSE), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the event's own descriptor exists
    close(pair.m_Server.GetHandle());  // not closesocket: the tie is left behind
    const std::clock_t cpuStart = std::clock();
    EXPECT_EQ(WaitForSingleObject(event, ARRIVAL_MS), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, QUIET_MS), WAIT_TIMEOUT);
    EXPECT_LT(std::clock() - cpuStart, CLOCKS_PER_SEC / 10);
}

TEST(EventSelectLinux, AConnectThatIsNotAnsweredReportsNothing) {
    const CUnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    CWSocket socket;
    CEvent event;
    StartConnect(socket, event, unanswered.Port());
    EXPECT_EQ(WaitForSingleObject(event, QUIET_MS), WAIT_TIMEOUT);
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(socket.GetHandle(), event, &events), 0);
    EXPECT_EQ(events.lNetworkEvents, 0);
}

}  // namespace
