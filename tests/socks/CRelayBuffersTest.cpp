#include "socks/worker/CRelayBuffers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "tests/socks/SocksTestSupport.h"

namespace {

struct CPathCase {
    int m_nSize;
    bool m_bSpliced;
    int m_nPass;  // what one relay pass takes at most
};

class RelayBuffersPathTest : public ::testing::TestWithParam<CPathCase> {};

// The two ways exclude each other: with splicing both pipes exist and both memory blocks are null,
// and with copying it is the other way round. A caller can therefore rely on IsSpliced to know
// which pair it may use.
TEST_P(RelayBuffersPathTest, SizeChoosesCopyOrSplice) {
    CRelayBuffers buffers;
    buffers.Prepare(GetParam().m_nSize);
    const bool bSpliced = GetParam().m_bSpliced;
    EXPECT_EQ(buffers.PieceSize(), GetParam().m_nPass);
    EXPECT_EQ(buffers.IsSpliced(), bSpliced);
    EXPECT_EQ(buffers.ClientToDestinationPipe() != nullptr, bSpliced);
    EXPECT_EQ(buffers.DestinationToClientPipe() != nullptr, bSpliced);
    EXPECT_EQ(buffers.ClientToDestination() != nullptr, !bSpliced);
    EXPECT_EQ(buffers.DestinationToClient() != nullptr, !bSpliced);
}

// 1024 is the last size that is copied and 1025 the first that is spliced. One pass is capped at
// 262144 bytes, so a size of 1048576 still gives 262144.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayBuffersPathTest,
                         ::testing::Values(CPathCase{1, false, 1}, CPathCase{1024, false, 1024},
                                           CPathCase{1025, true, 1025},
                                           CPathCase{262144, true, 262144},
                                           CPathCase{1048576, true, 262144}),
                         [](const ::testing::TestParamInfo<CPathCase>& info) {
                             return "Size" + std::to_string(info.param.m_nSize);
                         });

// The pointer stays the same through a second Prepare and through a discard with nothing to
// discard, so reuse does not make new pipes.
TEST(RelayBuffersTest, SameSizeKeepsTheBuffers) {
    CRelayBuffers buffers;
    buffers.Prepare(65536);
    const CSplicePipe* pPipe = buffers.ClientToDestinationPipe();
    buffers.Prepare(65536);
    buffers.DiscardPending();  // nothing pending
    buffers.Prepare(65536);
    EXPECT_EQ(buffers.ClientToDestinationPipe(), pPipe);
}

TEST(RelayBuffersTest, BytesLeftInAPipeAreDiscarded) {
    CRelayBuffers buffers;
    buffers.Prepare(65536);
    CSocksSocket source;
    CTestPeer peer;
    MakeLoopbackPair(source, peer);
    ASSERT_TRUE(peer.Send(BytesOf("left over")));
    // Waits until the bytes have arrived, so that Fill finds all nine of "left over" and does not
    // meet an empty socket.
    pollfd entry{source.GetHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    ASSERT_EQ(buffers.DestinationToClientPipe()->Fill(source.GetHandle(), buffers.PieceSize()), 9);
    buffers.DiscardPending();
    buffers.Prepare(65536);
    // Splicing must still be in use after the discard, since otherwise there would be no pipes to
    // ask. Bytes still pending in either would be sent to the wrong connection in the next relay.
    ASSERT_TRUE(buffers.IsSpliced());
    EXPECT_EQ(buffers.ClientToDestinationPipe()->Pending(), 0);
    EXPECT_EQ(buffers.DestinationToClientPipe()->Pending(), 0);
}

}  // namespace
