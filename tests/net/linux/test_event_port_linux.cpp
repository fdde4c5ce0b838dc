// What only Linux lets the event port's tests see: the descriptors that its
// splice pipes hold, and the mode of a socket given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_descriptors.h"
#include "test_event_support.h"

namespace {

using EForward = IEventHandler::EForward;

// The pipe descriptors this process holds.
int CountPipeDescriptors() {
    int nPipes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string sTarget = std::filesystem::read_symlink(entry.path(), error).string();
        nPipes += sTarget.starts_with("pipe:") ? 1 : 0;
    }
    return nPipes;
}

// Forwards in 64 KiB pieces, each to a peer that buffers little, so that
// every first piece waits in a pipe until the test reads.
TEST(EventPortLinux, IdleForwardsHoldNoSplicePipe) {
    constexpr int RELAYS = 24;
    constexpr int PIECE = 64 * 1024;
    CEventPort port;
    ASSERT_TRUE(port.Create());
    CRecorder recorder;
    std::vector<std::unique_ptr<CServedConnection>> sources;
    std::vector<std::unique_ptr<CServedConnection>> destinations;
    for (int i = 0; i < RELAYS; ++i) {
        sources.push_back(std::make_unique<CServedConnection>(port, recorder));
        destinations.push_back(std::make_unique<CServedConnection>(port, recorder, true));
    }
    const int nPipesBefore = CountPipeDescriptors();
    const std::string data = Payload(PIECE);
    int nDelivered = 0;
    std::vector<bool> held(RELAYS, false);
    int nHeld = 0;
    recorder.m_Then = [&](const CReport& report) {
        ASSERT_EQ(report.eKind, CReport::EKind::Forwarded);
        ASSERT_NE(report.eForward, EForward::Failed) << report.nError;
        for (int i = 0; i < RELAYS; ++i) {
            if (report.pSocket != &sources[i]->m_Socket) {
                continue;
            }
            if (report.eForward == EForward::Held && !held[i]) {
                held[i] = true;
                ++nHeld;
            } else if (report.eForward == EForward::Delivered) {
                ++nDelivered;
                sources[i]->m_Socket.Forward(destinations[i]->m_Socket, PIECE);
            }
        }
    };
    for (int i = 0; i < RELAYS; ++i) {
        SendAll(sources[i]->m_Peer, data);
        sources[i]->m_Socket.Forward(destinations[i]->m_Socket, PIECE);
    }
    ASSERT_TRUE(RunUntil(port, recorder, [&] { return nHeld >= RELAYS; }));
    EXPECT_GE(CountPipeDescriptors(), nPipesBefore + 2 * RELAYS) << "each held piece in a pipe";

    std::vector<size_t> arrived(RELAYS, 0);
    std::vector<char> buffer(PIECE);
    auto readAll = [&] {
        for (int i = 0; i < RELAYS; ++i) {
            CWSocket& peer = destinations[i]->m_Peer;
            while (arrived[i] < data.size() && WaitReadable(peer, 0)) {
                arrived[i] += static_cast<size_t>(peer.Receive(buffer.data(), PIECE, 0));
            }
        }
        for (size_t n : arrived) {
            if (n < data.size()) {
                return false;
            }
        }
        return nDelivered >= RELAYS;
    };
    ASSERT_TRUE(RunUntil(port, recorder, readAll));
    RunQuietly(port, recorder);
    // Only the few the pool keeps for the next pieces, however many relays.
    EXPECT_LE(CountPipeDescriptors(), nPipesBefore + 2 * 8);
}

TEST(EventPortLinux, ADetachedSocketIsInTheModeItCameIn) {
    CEventPort port;
    ASSERT_TRUE(port.Create());
    CRecorder recorder;
    CServedConnection connection(port, recorder);
    EXPECT_TRUE(IsNonBlocking(connection.m_Socket.GetHandle()));
    const SOCKET hSocket = connection.m_Socket.Detach();
    EXPECT_FALSE(IsNonBlocking(hSocket));
    EXPECT_TRUE(IsOpenDescriptor(hSocket));

    // One made non-blocking, as an accepted or onward socket comes, stays so.
    CWSocket made;
    made.CreateNonBlocking(SOCK_STREAM, 0, AF_INET);
    EXPECT_TRUE(IsNonBlocking(made.GetHandle()));
    CEventSocket socket(port, recorder);
    ASSERT_TRUE(socket.AttachNonBlocking(made.Detach()));
    const SOCKET hMade = socket.Detach();
    EXPECT_TRUE(IsNonBlocking(hMade));
    close(hMade);
    close(hSocket);
}

// A Forward copies its pieces while they are small and splices once one
// fills the copy's buffer: a piece held at a full destination waits in a
// pipe only in the second case. Each row sends its chunks one at a time,
// the next once the last has gone on, until one is held.
struct PieceCase {
    const char* pszName;
    int nChunk;
    bool bHeldInPipe;
};

class EventPortPieces : public testing::TestWithParam<PieceCase> {};

TEST_P(EventPortPieces, OnlyLargePiecesWaitInAPipe) {
    constexpr int MOST = 64 * 1024;
    constexpr int CHUNKS = 4000;  // far more than fills the small buffers
    CEventPort port;
    ASSERT_TRUE(port.Create());
    CRecorder recorder;
    CServedConnection source(port, recorder);
    CServedConnection destination(port, recorder, true);
    const int nPipesBefore = CountPipeDescriptors();
    const std::string chunk = Payload(GetParam().nChunk);
    bool bHeld = false;
    bool bGoneOn = false;
    recorder.m_Then = [&](const CReport& report) {
        ASSERT_NE(report.eForward, EForward::Failed) << report.nError;
        bHeld = bHeld || report.eForward == EForward::Held;
        bGoneOn = report.eForward == EForward::Delivered;
    };
    for (int i = 0; i < CHUNKS && !bHeld; ++i) {
        bGoneOn = false;
        source.m_Socket.Forward(destination.m_Socket, MOST);
        SendAll(source.m_Peer, chunk);
        ASSERT_TRUE(RunUntil(port, recorder, [&] { return bGoneOn || bHeld; }));
    }
    ASSERT_TRUE(bHeld);
    EXPECT_EQ(CountPipeDescriptors() > nPipesBefore, GetParam().bHeldInPipe);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EventPortPieces,
                         testing::Values(PieceCase{"SmallChunksAreCopied", 1000, false},
                                         PieceCase{"LargeChunksAreSpliced", 48 * 1024, true}),
                         [](const auto& info) { return info.param.pszName; });

}  // namespace
