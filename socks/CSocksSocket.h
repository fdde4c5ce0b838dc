// The socket of a served SOCKS client (and of its onward connection): the
// timed reads of the messages before the relay, a timed send, and the
// relay's send without waiting and its own wait for room.
//
// Bytes that arrive in the same receive after the end of a message are kept
// here: the next read starts from them, and the relay sends what is left to
// the destination before anything else.
#pragma once

#include <vector>

#include "net/CEvent.h"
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

    // Each read returns true once a complete message is stored. dwTimeout
    // bounds the silence between two arrivals; hSocketEvent must be tied to
    // this socket's FD_READ and FD_CLOSE. They throw and print nothing.
    bool ReadConnectionRequest(CSocksConnectionRequest& request, DWORD dwTimeout,
                               CWaitableTimer& timer, HANDLE hStopEvent, HANDLE hSocketEvent);
    bool ReadUserAuthentication(CSocksCredentials& credentials, DWORD dwTimeout,
                                CWaitableTimer& timer, HANDLE hStopEvent, HANDLE hSocketEvent);
    bool ReadRequestDetails(CSocks5RequestDetails& details, DWORD dwTimeout, CWaitableTimer& timer,
                            HANDLE hStopEvent, HANDLE hSocketEvent);

    // Sends all nLength bytes and returns nLength; throws CWSocketException,
    // WSAEWOULDBLOCK when the socket had no room for dwTimeout milliseconds.
    int SendWithTimeout(const void* pData, int nLength, DWORD dwTimeout);
    // The bytes the socket takes now, 0 when it has no room; throws on any
    // other failure.
    int SendWithoutWaiting(const void* pData, int nLength);

    // A wait for room of one's own: the returned event is signalled while
    // the socket can take more data, until EndWaitForRoom. Throws when the
    // FD_WRITE selection fails.
    HANDLE BeginWaitForRoom();
    void EndWaitForRoom();

    // Bytes received after the last message read; taking them clears them.
    bool HasUnreadData() const { return !m_UnreadData.empty(); }
    std::vector<BYTE> TakeUnreadData();

  private:
    template <typename Rule>
    bool ReadMessage(BYTE* pBuffer, int nSize, bool bNothingFails, Rule rule, DWORD dwTimeout,
                     CWaitableTimer& timer, HANDLE hStopEvent, HANDLE hSocketEvent);
    int WaitAndReceive(BYTE* pBuffer, int nRoom, DWORD dwTimeout, CWaitableTimer& timer,
                       HANDLE hStopEvent, HANDLE hSocketEvent);
    void WaitForRoom(DWORD dwTimeout);
    int RestoreUnreadData(BYTE* pBuffer, int nSize);
    void KeepUnreadData(const BYTE* pData, int nLength);

    CEvent m_WriteEvent;  // only the waits for room
    std::vector<BYTE> m_UnreadData;
};
