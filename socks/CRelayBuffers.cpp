#include "socks/CRelayBuffers.h"

#include <utility>

CRelayBuffers::CRelayBuffers() = default;

CRelayBuffers::~CRelayBuffers() = default;

void CRelayBuffers::Prepare(int nPieceSize) {
    if (nPieceSize == m_nPieceSize) {
        return;
    }
    m_nPieceSize = nPieceSize;
    m_pPipe.reset();
    m_pClientToDestination.reset();
    m_pDestinationToClient.reset();
    if (nPieceSize > LARGEST_COPIED_PIECE) {
        auto pPipe = std::make_unique<CSplicePipe>(nPieceSize);
        if (pPipe->IsValid()) {
            m_pPipe = std::move(pPipe);
            return;
        }
        // Out of descriptors or pipe memory: copying needs neither.
    }
    m_pClientToDestination = std::make_unique_for_overwrite<BYTE[]>(nPieceSize);
    m_pDestinationToClient = std::make_unique_for_overwrite<BYTE[]>(nPieceSize);
}

void CRelayBuffers::DiscardPending() {
    if (m_pPipe != nullptr && m_pPipe->Pending() > 0) {
        m_pPipe.reset();
        m_nPieceSize = 0;
    }
}
