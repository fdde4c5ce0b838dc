// The relay's buffers of one worker, kept from one connection to the next.
// Pieces of up to 1024 bytes are copied through two buffers of the piece
// size, one for each direction. Larger pieces go through one splice pipe of
// the piece size, so that the data never comes up to user space; one pipe
// serves both directions, since every pass empties it before the next. When
// no pipe can be had, the worker copies through buffers of that size.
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
    // After a relay: bytes it left in the pipe must never reach the next
    // connection, so such a pipe is given up and made anew by Prepare.
    void DiscardPending();

    int PieceSize() const { return m_nPieceSize; }
    // Null on the copy path.
    CSplicePipe* Pipe() const { return m_pPipe.get(); }
    BYTE* ClientToDestination() const { return m_pClientToDestination.get(); }
    BYTE* DestinationToClient() const { return m_pDestinationToClient.get(); }

  private:
    int m_nPieceSize = 0;
    std::unique_ptr<CSplicePipe> m_pPipe;
    std::unique_ptr<BYTE[]> m_pClientToDestination;
    std::unique_ptr<BYTE[]> m_pDestinationToClient;
};
