#include "socks/CRelayDirection.h"

#include <algorithm>

#include "net/CSplicePipe.h"
#include "net/CWSocketException.h"

CRelayDirection::CRelayDirection(CSocksSocket& from, HANDLE hFromEvent, CSocksSocket& to,
                                 BYTE* pBuffer, CSplicePipe* pPipe, int nPieceSize,
                                 DWORD dwWriteTimeout)
    : m_From(from),
      m_hFromEvent(hFromEvent),
      m_To(to),
      m_pBuffer(pBuffer),
      m_pPipe(pPipe),
      m_nPieceSize(nPieceSize),
      m_dwWriteTimeout(dwWriteTimeout) {}

CRelayDirection::~CRelayDirection() {
    EndWaitForRoom();
}

DWORD CRelayDirection::TimeLeft() const {
    if (m_hRoomEvent == nullptr) {
        return INFINITE;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_Deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, m_dwWriteTimeout));
}

bool CRelayDirection::Pass() {
    try {
        if (m_hRoomEvent != nullptr) {
            HandOn();
            return true;
        }
        return TakePiece();
    } catch (const CWSocketException&) {
        return false;
    }
}

// Event selection has made both sockets non-blocking, so a receive that
// would block is a wake-up with nothing to read: back to the wait. Asking
// first whether the socket is readable would cost a system call per piece.
bool CRelayDirection::TakePiece() {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(m_From.GetHandle(), m_hFromEvent, &events) == SOCKET_ERROR ||
        (events.lNetworkEvents & FD_CLOSE) != 0) {
        return false;
    }
    int nTaken;
    if (m_pPipe != nullptr) {
        nTaken = m_pPipe->Fill(m_From.GetHandle(), m_nPieceSize);
        if (nTaken == CSplicePipe::WOULD_BLOCK) {
            return true;
        }
    } else {
        try {
            nTaken = m_From.Receive(m_pBuffer, m_nPieceSize, 0);
        } catch (const CWSocketException& e) {
            if (e.m_nErrorCode == WSAEWOULDBLOCK) {
                return true;
            }
            throw;
        }
        m_nOffset = 0;
        m_nLength = nTaken;
    }
    if (nTaken == 0) {
        return false;
    }
    HandOn();
    return true;
}

// Hands on what the destination takes now; the rest waits for room, and
// the time-out counts from the last progress.
void CRelayDirection::HandOn() {
    const int nBefore = Held();
    if (m_pPipe != nullptr) {
        m_pPipe->Drain(m_To.GetHandle());
    } else {
        m_nOffset += m_To.SendWithoutWaiting(m_pBuffer + m_nOffset, m_nLength - m_nOffset);
    }
    const int nLeft = Held();
    if (nLeft == 0) {
        EndWaitForRoom();
        return;
    }
    if (m_hRoomEvent == nullptr) {
        m_hRoomEvent = m_To.BeginWaitForRoom();
    } else if (nLeft == nBefore) {
        return;  // no progress: the time-out runs on
    }
    m_Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_dwWriteTimeout);
}

int CRelayDirection::Held() const {
    return m_pPipe != nullptr ? m_pPipe->Pending() : m_nLength - m_nOffset;
}

void CRelayDirection::EndWaitForRoom() {
    if (m_hRoomEvent != nullptr) {
        m_To.EndWaitForRoom();
        m_hRoomEvent = nullptr;
    }
}
