#include "socks/worker/CRelayDirection.h"

#include <algorithm>
#include <utility>

#include "net/event/CSplicePipe.h"
#include "net/socket/CWSocketException.h"

CRelayDirection::CRelayDirection(CSocksSocket& from, CSocksSocket& to, BYTE* pBuffer,
                                 CSplicePipe* pPipe, int nPieceSize)
    : m_From(from), m_To(to), m_pBuffer(pBuffer), m_pPipe(pPipe), m_nPieceSize(nPieceSize) {}

bool CRelayDirection::IsReady() const {
    if (m_bWaitingForRoom) {
        return m_To.HasNetworkEvents(FD_WRITE);
    }
    return !m_bSourceClosed && m_From.HasNetworkEvents(FD_READ | FD_CLOSE);
}

CRelayDirection::EPass CRelayDirection::Pass() {
    try {
        if (m_bWaitingForRoom) {
            m_To.ConsumeNetworkEvents(FD_WRITE);
            return HandOn();
        }
        return TakePiece();
    } catch (const CWSocketException&) {
        return EPass::Failed;
    }
}

// Event selection has made both sockets non-blocking, so a receive that
// would block is a wake-up with nothing to read: back to the wait. Asking
// first whether the socket is readable would cost a system call per piece.
// A close is acted on only once a receive finds nothing left, since it may
// be reported while data is still unread.
CRelayDirection::EPass CRelayDirection::TakePiece() {
    m_From.ConsumeNetworkEvents(FD_READ);
    int nTaken;
    if (m_pPipe != nullptr) {
        nTaken = m_pPipe->Fill(m_From.GetHandle(), m_nPieceSize);
    } else {
        try {
            nTaken = m_From.Receive(m_pBuffer, m_nPieceSize, 0);
        } catch (const CWSocketException& e) {
            if (e.m_nErrorCode != WSAEWOULDBLOCK) {
                throw;
            }
            nTaken = CSplicePipe::WOULD_BLOCK;
        }
        m_nOffset = 0;
        m_nLength = std::max(nTaken, 0);
    }
    m_bMayHaveMore = nTaken == m_nPieceSize;
    if (nTaken == CSplicePipe::WOULD_BLOCK && !m_From.HasNetworkEvents(FD_CLOSE)) {
        return EPass::Nothing;
    }
    if (nTaken <= 0) {
        m_bSourceClosed = true;
        return EPass::SourceClosed;
    }
    m_ullTaken += static_cast<ULONGLONG>(nTaken);
    return HandOn();
}

// Hands on what the destination takes now; the rest waits for room, and
// its write time-out counts from the last progress (Held).
CRelayDirection::EPass CRelayDirection::HandOn() {
    const int nBefore = Held();
    if (m_pPipe != nullptr) {
        m_pPipe->Drain(m_To.GetHandle());
    } else {
        m_nOffset += m_To.SendWithoutWaiting(m_pBuffer + m_nOffset, m_nLength - m_nOffset);
    }
    const int nLeft = Held();
    const bool bWasWaiting = std::exchange(m_bWaitingForRoom, nLeft > 0);
    if (nLeft == 0) {
        return EPass::Moved;
    }
    m_To.ConsumeNetworkEvents(FD_WRITE);  // a refused send: a new one follows
    if (bWasWaiting && nLeft == nBefore) {
        return EPass::Nothing;  // no progress: the time-out runs on
    }
    return EPass::Held;
}

bool CRelayDirection::PassOnClose() {
    try {
        m_To.Shutdown(SD_SEND);
    } catch (const CWSocketException&) {
        return false;
    }
    return true;
}

int CRelayDirection::Held() const {
    return m_pPipe != nullptr ? m_pPipe->Pending() : m_nLength - m_nOffset;
}
