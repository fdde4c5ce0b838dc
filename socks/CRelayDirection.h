// One direction of the relay, from one socket to the other through its own
// buffer or splice pipe. A piece that the destination cannot take at once
// stays pending and waits for room there, while the relay goes on serving
// the other direction: a peer that reads again only after it has sent its
// replies cannot lock the relay that way.
#pragma once

#include <chrono>

#include "net/Platform.h"
#include "socks/CSocksSocket.h"

class CSplicePipe;

class CRelayDirection {
  public:
    // pBuffer on the copy path, pPipe on the splice path; the other is null.
    CRelayDirection(CSocksSocket& from, HANDLE hFromEvent, CSocksSocket& to, BYTE* pBuffer,
                    CSplicePipe* pPipe, int nPieceSize, DWORD dwWriteTimeout);
    ~CRelayDirection();
    CRelayDirection(const CRelayDirection&) = delete;
    CRelayDirection& operator=(const CRelayDirection&) = delete;

    // What the relay waits for on this direction's behalf: data or the close
    // at the source, or room at the destination while a piece is pending.
    HANDLE WaitHandle() const { return m_hRoomEvent != nullptr ? m_hRoomEvent : m_hFromEvent; }
    // Milliseconds until a pending piece has waited the write time-out
    // without progress; INFINITE when nothing is pending.
    DWORD TimeLeft() const;
    // One pass after WaitHandle was signalled: takes at most one piece from
    // the source, or hands on more of the pending one. False ends the relay:
    // the source closed, or a socket failed.
    bool Pass();

  private:
    bool TakePiece();
    void HandOn();
    int Held() const;
    void EndWaitForRoom();

    CSocksSocket& m_From;
    const HANDLE m_hFromEvent;
    CSocksSocket& m_To;
    BYTE* const m_pBuffer;
    CSplicePipe* const m_pPipe;
    const int m_nPieceSize;
    const DWORD m_dwWriteTimeout;
    // Copy path: the bytes of the buffer not yet handed on.
    int m_nOffset = 0;
    int m_nLength = 0;
    // Not null while a piece waits for room.
    HANDLE m_hRoomEvent = nullptr;
    std::chrono::steady_clock::time_point m_Deadline;
};
