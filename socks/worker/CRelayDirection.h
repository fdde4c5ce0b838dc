// One direction of the relay, from one socket to the other through its own
// buffer or splice pipe. A piece that the destination cannot take at once
// stays pending and waits for room there, while the relay goes on serving
// the other direction: a peer that reads again only after it has sent its
// replies cannot lock the relay that way.
#pragma once

#include "net/Platform.h"
#include "socks/worker/CSocksSocket.h"

class CSplicePipe;

class CRelayDirection {
  public:
    enum class EPass {
        Moved,         // bytes were taken or handed on, and none wait for room
        Held,          // bytes were taken or handed on, and some wait for room
        Nothing,       // a wake-up with nothing to move
        SourceClosed,  // every byte the source sent before its close is handed on
        Failed,        // a socket failed
    };

    // pBuffer on the copy path, pPipe on the splice path; the other is null.
    CRelayDirection(CSocksSocket& from, CSocksSocket& to, BYTE* pBuffer, CSplicePipe* pPipe,
                    int nPieceSize);
    CRelayDirection(const CRelayDirection&) = delete;
    CRelayDirection& operator=(const CRelayDirection&) = delete;

    // Whether the events kept at the sockets give a pass something to do:
    // data or the close at the source, or room at the destination while a
    // piece is pending. Never again once the source has closed.
    bool IsReady() const;
    // Whether the last piece filled the whole buffer, so that more is likely
    // waiting at the source: a pass may receive again without a wait first,
    // which saves a poll a piece on a busy connection.
    bool MayHaveMore() const { return m_bMayHaveMore && !m_bWaitingForRoom && !m_bSourceClosed; }
    // Takes at most one piece from the source, or hands on more of the
    // pending one.
    EPass Pass();
    // Whether the source's close was a reset.
    bool WasReset() const { return m_From.CloseError() != 0; }
    // Bytes taken from the source to hand on.
    ULONGLONG Taken() const { return m_ullTaken; }
    // After SourceClosed: the destination reads the end of the stream once it
    // has read every byte before it. False when the shutdown fails.
    bool PassOnClose();

  private:
    EPass TakePiece();
    EPass HandOn();
    int Held() const;

    CSocksSocket& m_From;
    CSocksSocket& m_To;
    BYTE* const m_pBuffer;
    CSplicePipe* const m_pPipe;
    const int m_nPieceSize;
    // Copy path: the bytes of the buffer not yet handed on.
    int m_nOffset = 0;
    int m_nLength = 0;
    bool m_bWaitingForRoom = false;
    bool m_bMayHaveMore = false;
    bool m_bSourceClosed = false;
    ULONGLONG m_ullTaken = 0;
};
