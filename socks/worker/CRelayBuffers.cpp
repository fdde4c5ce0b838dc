#include "socks/worker/CRelayBuffers.h"

#include <utility>

CRelayBuffers::CRelayBuffers() = default;

CRelayBuffers::~CRelayBuffers() = default;

void CRelayBuffers::Prepare(int nPieceSize) {
    if (nPieceSize == m_nPieceSize) {
        return;
    }
    m_nPieceSize = nPieceSize;
    m_pClientToDestinationPipe.reset();
    m_pDestinationToClientPipe.reset();
    m_pClientToDestination.reset();
    m_pDestinationToClient.reset();
    // Out of descriptors or pipe memory, the worker copies: that needs neither.
    if (nPieceSize > LARGEST_COPIED_PIECE && MakePipes(SplicedPass())) {
        return;
    }
    m_pClientToDestination = std::make_unique_for_overwrite<BYTE[]>(nPieceSize);
    m_pDestinationToClient = std::make_unique_for_overwrite<BYTE[]>(nPieceSize);
}

bool CRelayBuffers::MakePipes(int nCapacity) {
    auto pUp = std::make_unique<CSplicePipe>(nCapacity);
    auto pDown = std::make_unique<CSplicePipe>(nCapacity);
    if (!pUp->IsValid() || !pDown->IsValid()) {
        return false;
    }
    m_pClientToDestinationPipe = std::move(pUp);
    m_pDestinationToClientPipe = std::move(pDown);
    return true;
}

void CRelayBuffers::DiscardPending() {
    if (IsSpliced() &&
        (m_pClientToDestinationPipe->Pending() > 0 || m_pDestinationToClientPipe->Pending() > 0)) {
        m_pClientToDestinationPipe.reset();
        m_pDestinationToClientPipe.reset();
        m_nPieceSize = 0;
    }
}
