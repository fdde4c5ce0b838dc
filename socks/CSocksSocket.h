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

#include <vector>

#include "net/CWSocket.h"
#include "net/Platform.h"
#include "socks/CSocks5RequestDetails.h"
#include "socks/CSocksConnectionRequest.h"
#include "socks/CSocksCredentials.h"

class CWaitableTimer;

class CSocksSocket : public CWSocket {
  public:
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

    // What the timed reads wait on besides the event of SelectEvents: the
    // timer, armed for dwTimeout before every wait, so that dwTimeout bounds
    // the silence between two arrivals; and hStopEvent, which breaks a read
    // off. Set once before the first read; the timer must outlive the reads.
    void SetReadWaits(DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent);

    // Each read returns true once a complete message is stored; the
    // socket's deadline bounds the whole read. A read before SetReadWaits
    // fails. They throw and print nothing.
    bool ReadConnectionRequest(CSocksConnectionRequest& request);
    bool ReadUserAuthentication(CSocksCredentials& credentials);
    bool ReadRequestDetails(CSocks5RequestDetails& details);
    // The SOCKS 4a host name that follows the request's user id.
    bool ReadSocks4aHostName(CSocksConnectionRequest& request);

    // Sends all nLength bytes and returns nLength; throws CWSocketException,
    // WSAEWOULDBLOCK when the socket had no room for dwTimeout milliseconds.
    int SendWithTimeout(const void* pData, int nLength, DWORD dwTimeout);
    // The bytes the socket takes now, 0 when it has no room; throws on any
    // other failure. Less than nLength means FD_WRITE will follow.
    int SendWithoutWaiting(const void* pData, int nLength);

    // Bytes received after the last message read; taking them clears them.
    std::vector<BYTE> TakeUnreadData();
    // Receives what has arrived into those bytes while fewer than nMost are
    // kept, so that a close after data is still seen; false once the peer
    // has closed or the socket has failed.
    bool KeepArrivingData(size_t nMost);

  private:
    template <typename Parse>
    bool ReadMessage(BYTE* pBuffer, int nSize, bool bNothingFails, Parse parse);
    int WaitAndReceive(BYTE* pBuffer, int nRoom);
    bool WaitForData();
    void WaitForRoom(DWORD dwTimeout);
    int RestoreUnreadData(BYTE* pBuffer, int nSize);
    void KeepUnreadData(const BYTE* pData, int nLength);

    HANDLE m_hSocketEvent = nullptr;
    DWORD m_dwReadTimeout = 0;
    CWaitableTimer* m_pReadTimer = nullptr;
    HANDLE m_hStopEvent = nullptr;
    long m_lNetworkEvents = 0;  // reported and not yet consumed
    std::vector<BYTE> m_UnreadData;
};
