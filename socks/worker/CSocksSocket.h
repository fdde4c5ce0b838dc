// The socket of a served SOCKS client (and of its onward connection): the
// timed reads of the messages before the relay, a timed send, and the
// relay's send without waiting.
//
// The socket is tied to one event for all its notifications. What
// WSAEnumNetworkEvents reports is kept here until the part that needs it
// consumes it: a timed send may learn of data that a read takes later, and
// each direction of the relay looks at the events of both its sockets.
//
// Bytes that arrive in the same receive after the end of a message are kept
// here: the next read starts from them, and the relay sends what is left to
// the destination before anything else.
#pragma once

#include <functional>
#include <vector>

#include "net/Platform.h"
#include "net/socket/CWSocket.h"
#include "socks/protocol/CParseResult.h"

class CWaitableTimer;

class CSocksSocket : public CWSocket {
  public:
    // Looks at the bytes of a message gathered so far.
    using CParse = std::function<CParseResult(const BYTE* pData, int nCount)>;

    CSocksSocket();
    ~CSocksSocket() override;

    // Ties FD_READ, FD_WRITE and FD_CLOSE to hEvent, replacing any earlier
    // selection, and forgets the events kept. SOCKET_ERROR on failure.
    int SelectEvents(HANDLE hEvent);
    HANDLE SocketEvent() const { return m_hSocketEvent; }
    // Adds what WSAEnumNetworkEvents reports to the events kept; false when
    // it fails.
    bool GatherNetworkEvents();
    bool HasNetworkEvents(long lEvents) const { return (m_lNetworkEvents & lEvents) != 0; }
    void ConsumeNetworkEvents(long lEvents) { m_lNetworkEvents &= ~lEvents; }
    // The code FD_CLOSE came with: 0 for an orderly close, else a reset's.
    int CloseError() const { return m_nCloseError; }

    // What the timed reads wait on besides the event of SelectEvents: the
    // timer, armed for dwTimeout before every wait, so that dwTimeout bounds
    // the silence between two arrivals; and hStopEvent, which breaks a read
    // off. Set once before the first read; the timer must outlive the reads.
    void SetReadWaits(DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent);

    // Gathers bytes into pBuffer, of nSize, those kept from an earlier
    // receive first, until parse finds a complete message (true) or a
    // malformed one; the bytes after the message are kept. The socket's
    // deadline bounds the whole read; with bNothingFails a wake-up with
    // nothing to read ends it too. A read before SetReadWaits fails. It
    // throws and prints nothing.
    bool ReadMessage(BYTE* pBuffer, int nSize, bool bNothingFails, const CParse& parse);

    // Sends all nLength bytes and returns nLength; throws CWSocketException,
    // WSAEWOULDBLOCK when the socket had no room for dwTimeout milliseconds.
    int SendWithTimeout(const void* pData, int nLength, DWORD dwTimeout);
    // The bytes the socket takes now, 0 when it has no room; throws on any
    // other failure. Less than nLength means FD_WRITE will follow.
    int SendWithoutWaiting(const void* pData, int nLength);

    // Bytes received after the last message read; taking them clears them.
    std::vector<BYTE> TakeUnreadData();
    // Puts bytes back before those kept, as if they had just arrived.
    void KeepUnreadData(const BYTE* pData, int nLength);
    // Receives what has arrived into those bytes while fewer than nMost are
    // kept, so that a close after data is still seen; false once the peer
    // has closed or the socket has failed.
    bool KeepArrivingData(size_t nMost);

  private:
    int WaitAndReceive(BYTE* pBuffer, int nRoom);
    bool WaitForData();
    void WaitForRoom(DWORD dwTimeout);
    int RestoreUnreadData(BYTE* pBuffer, int nSize);

    HANDLE m_hSocketEvent = nullptr;
    DWORD m_dwReadTimeout = 0;
    CWaitableTimer* m_pReadTimer = nullptr;
    HANDLE m_hStopEvent = nullptr;
    long m_lNetworkEvents = 0;  // reported and not yet consumed
    int m_nCloseError = 0;
    std::vector<BYTE> m_UnreadData;
};
