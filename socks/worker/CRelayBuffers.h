// The relay's buffers of one worker, kept from one connection to the next;
// one for each direction, since a piece may wait for room in one direction
// while the other goes on. Pieces of up to 1024 bytes are copied through
// buffers of the piece size. Larger pieces go through splice pipes, so that
// the data never comes up to user space; when no pipe can be had, the worker
// copies through buffers of the piece size.
#pragma once

#include <algorithm>
#include <memory>

#include "net/Platform.h"
#include "net/event/CSplicePipe.h"

class CRelayBuffers {
  public:
    // The largest piece that is copied rather than spliced.
    static constexpr int LARGEST_COPIED_PIECE = 1024;
    // The most one pass splices: a larger step holds the first bytes back
    // from the destination longer, and 1 MiB steps moved a third less on
    // loopback than steps of 256 KiB.
    static constexpr int LARGEST_SPLICED_PIECE = 256 * 1024;

    // What the buffers for pieces of nPieceSize hold of the process's handle
    // limit: the two splice pipes, when pieces are spliced.
    static constexpr DWORD HandlesFor(int nPieceSize) {
        return nPieceSize > LARGEST_COPIED_PIECE ? 2 * SPLICE_PIPE_HANDLES : 0;
    }

    CRelayBuffers();
    ~CRelayBuffers();
    CRelayBuffers(const CRelayBuffers&) = delete;
    CRelayBuffers& operator=(const CRelayBuffers&) = delete;

    // Makes the buffers fit nPieceSize; does nothing when they already do.
    void Prepare(int nPieceSize);
    // After a relay: bytes it left in a pipe must never reach the next
    // connection, so such pipes are given up and made anew by Prepare.
    void DiscardPending();

    // What one pass of the relay takes at most.
    int PieceSize() const { return IsSpliced() ? SplicedPass() : m_nPieceSize; }
    bool IsSpliced() const { return m_pClientToDestinationPipe != nullptr; }
    // The pipes on the splice path, the buffers on the copy path; null otherwise.
    CSplicePipe* ClientToDestinationPipe() const { return m_pClientToDestinationPipe.get(); }
    CSplicePipe* DestinationToClientPipe() const { return m_pDestinationToClientPipe.get(); }
    BYTE* ClientToDestination() const { return m_pClientToDestination.get(); }
    BYTE* DestinationToClient() const { return m_pDestinationToClient.get(); }

  private:
    int SplicedPass() const { return std::min(m_nPieceSize, LARGEST_SPLICED_PIECE); }
    bool MakePipes(int nCapacity);

    int m_nPieceSize = 0;
    std::unique_ptr<CSplicePipe> m_pClientToDestinationPipe;
    std::unique_ptr<CSplicePipe> m_pDestinationToClientPipe;
    std::unique_ptr<BYTE[]> m_pClientToDestination;
    std::unique_ptr<BYTE[]> m_pDestinationToClient;
};
