// The relay's buffers of one worker, kept from one connection to the next;
// one for each direction, since a piece may wait for room in one direction
// while the other goes on. Pieces of up to 1024 bytes are copied through
// buffers of the piece size. Larger pieces go through splice pipes of the
// piece size, so that the data never comes up to user space; when no pipe
// can be had, the worker copies through buffers of that size.
#pragma once

#include <memory>

#include "net/CSplicePipe.h"
#include "net/Platform.h"

class CRelayBuffers {
  public:
    // The largest piece that is copied rather than spliced.
    static constexpr int LARGEST_COPIED_PIECE = 1024;

    CRelayBuffers();
    ~CRelayBuffers();
    CRelayBuffers(const CRelayBuffers&) = delete;
    CRelayBuffers& operator=(const CRelayBuffers&) = delete;

    // Makes the buffers fit nPieceSize; does nothing when they already do.
    void Prepare(int nPieceSize);
    // After a relay: bytes it left in a pipe must never reach the next
    // connection, so such pipes are given up and made anew by Prepare.
    void DiscardPending();

    int PieceSize() const { return m_nPieceSize; }
    bool IsSpliced() const { return m_pClientToDestinationPipe != nullptr; }
    // The pipes on the splice path, the buffers on the copy path; null otherwise.
    CSplicePipe* ClientToDestinationPipe() const { return m_pClientToDestinationPipe.get(); }
    CSplicePipe* DestinationToClientPipe() const { return m_pDestinationToClientPipe.get(); }
    BYTE* ClientToDestination() const { return m_pClientToDestination.get(); }
    BYTE* DestinationToClient() const { return m_pDestinationToClient.get(); }

  private:
    bool MakePipes(int nPieceSize);

    int m_nPieceSize = 0;
    std::unique_ptr<CSplicePipe> m_pClientToDestinationPipe;
    std::unique_ptr<CSplicePipe> m_pDestinationToClientPipe;
    std::unique_ptr<BYTE[]> m_pClientToDestination;
    std::unique_ptr<BYTE[]> m_pDestinationToClient;
};
