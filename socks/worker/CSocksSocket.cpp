#include "socks/worker/CSocksSocket.h"

#include <algorithm>
#include <utility>

#include "net/socket/CWSocketException.h"
#include "net/sync/CDeadline.h"
#include "net/sync/CWaitableTimer.h"
#include "socks/protocol/SocksWire.h"

CSocksSocket::CSocksSocket() = default;

CSocksSocket::~CSocksSocket() = default;

void CSocksSocket::SetReadWaits(DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent) {
    m_dwReadTimeout = dwTimeout;
    m_pReadTimer = &timer;
    m_hStopEvent = hStopEvent;
}

// Gathers bytes until the parser finds a complete message or a malformed
// one. Bytes kept from an earlier receive count first, so a message that is
// already here completes without a wait.
bool CSocksSocket::ReadMessage(BYTE* pBuffer, int nSize, bool bNothingFails, const CParse& parse) {
    int nCount = RestoreUnreadData(pBuffer, nSize);
    CParseResult result = parse(pBuffer, nCount);
    while (result.m_State == CParseResult::NEED_MORE) {
        const int nReceived = WaitAndReceive(pBuffer + nCount, nSize - nCount);
        if (nReceived < 0 || (nReceived == 0 && bNothingFails)) {
            return false;
        }
        nCount += nReceived;
        result = parse(pBuffer, nCount);
    }
    if (result.m_State == CParseResult::MALFORMED) {
        return false;
    }
    KeepUnreadData(pBuffer + result.m_nConsumed, nCount - result.m_nConsumed);
    return true;
}

// One wait for data; the bytes received (0 when the wake-up found nothing),
// or -1 on a time-out, a stop request, an error or the peer's close: the
// rest of a message can never come after a close. A close reported while
// data is still unread gives that data first.
int CSocksSocket::WaitAndReceive(BYTE* pBuffer, int nRoom) {
    if (!WaitForData()) {
        return -1;
    }
    if (nRoom == 0) {
        return 0;
    }
    ConsumeNetworkEvents(FD_READ);
    // The event selection has made the socket non-blocking: a receive that
    // would block means nothing to read, without a readiness poll first.
    try {
        const int nReceived = Receive(pBuffer, nRoom, 0);
        return nReceived > 0 ? nReceived : -1;
    } catch (const CWSocketException& e) {
        // Nothing to read once a close is reported is the close itself.
        return e.m_nErrorCode == WSAEWOULDBLOCK && !HasNetworkEvents(FD_CLOSE) ? 0 : -1;
    }
}

// Until the socket reports data or its close, unless it has already; room
// to send is no arrival and leads back to the same wait. Data already
// waiting wins over an expired timer and over a stop request.
bool CSocksSocket::WaitForData() {
    if (HasNetworkEvents(FD_READ | FD_CLOSE)) {
        return true;
    }
    if (m_pReadTimer == nullptr ||
        !m_pReadTimer->SetRelativeDueTime(WaitLimit(m_dwReadTimeout), nullptr, nullptr, false)) {
        return false;
    }
    const HANDLE handles[3] = {m_hSocketEvent, m_pReadTimer->m_hTimer, m_hStopEvent};
    while (!HasNetworkEvents(FD_READ | FD_CLOSE)) {
        if (WaitForMultipleObjects(3, handles, FALSE, INFINITE) != WAIT_OBJECT_0 ||
            !GatherNetworkEvents()) {
            return false;
        }
    }
    return true;
}

int CSocksSocket::RestoreUnreadData(BYTE* pBuffer, int nSize) {
    const int nCount = std::min(nSize, static_cast<int>(m_UnreadData.size()));
    std::copy_n(m_UnreadData.begin(), nCount, pBuffer);
    m_UnreadData.erase(m_UnreadData.begin(), m_UnreadData.begin() + nCount);
    return nCount;
}

void CSocksSocket::KeepUnreadData(const BYTE* pData, int nLength) {
    m_UnreadData.insert(m_UnreadData.begin(), pData, pData + nLength);
}

std::vector<BYTE> CSocksSocket::TakeUnreadData() {
    return std::exchange(m_UnreadData, {});
}

bool CSocksSocket::KeepArrivingData(size_t nMost) {
    ConsumeNetworkEvents(FD_READ);
    BYTE buffer[1024];
    while (m_UnreadData.size() < nMost) {
        int nReceived;
        try {
            nReceived = Receive(
                buffer, static_cast<int>(std::min(sizeof(buffer), nMost - m_UnreadData.size())), 0);
        } catch (const CWSocketException& e) {
            return e.m_nErrorCode == WSAEWOULDBLOCK;
        }
        if (nReceived == 0) {
            return false;
        }
        m_UnreadData.insert(m_UnreadData.end(), buffer, buffer + nReceived);
    }
    return true;
}

int CSocksSocket::SelectEvents(HANDLE hEvent) {
    m_hSocketEvent = hEvent;
    m_lNetworkEvents = 0;
    m_nCloseError = 0;
    return WSAEventSelect(GetHandle(), hEvent, FD_READ | FD_WRITE | FD_CLOSE);
}

bool CSocksSocket::GatherNetworkEvents() {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(GetHandle(), m_hSocketEvent, &events) == SOCKET_ERROR) {
        return false;
    }
    m_lNetworkEvents |= events.lNetworkEvents;
    if ((events.lNetworkEvents & FD_CLOSE) != 0) {
        m_nCloseError = events.iErrorCode[FD_CLOSE_BIT];
    }
    return true;
}

int CSocksSocket::SendWithTimeout(const void* pData, int nLength, DWORD dwTimeout) {
    const auto* p = static_cast<const BYTE*>(pData);
    int nSent = SendWithoutWaiting(p, nLength);
    while (nSent < nLength) {
        WaitForRoom(dwTimeout);
        nSent += SendWithoutWaiting(p + nSent, nLength - nSent);
    }
    return nLength;
}

// FD_WRITE comes only after a send that would block, so a short send is
// followed by another until the socket refuses one.
int CSocksSocket::SendWithoutWaiting(const void* pData, int nLength) {
    const auto* p = static_cast<const BYTE*>(pData);
    int nSent = 0;
    try {
        while (nSent < nLength) {
            nSent += Send(p + nSent, nLength - nSent, 0);
        }
    } catch (const CWSocketException& e) {
        if (e.m_nErrorCode != WSAEWOULDBLOCK) {
            throw;
        }
        ConsumeNetworkEvents(FD_WRITE);  // an earlier one is stale; a new one follows
    }
    return nSent;
}

// dwTimeout bounds the whole wait for FD_WRITE. A close reported meanwhile
// ends it too, so that the next send reports a reset; data reported
// meanwhile is kept for the reads and the relay.
void CSocksSocket::WaitForRoom(DWORD dwTimeout) {
    const CDeadline deadline(dwTimeout);
    while (!HasNetworkEvents(FD_WRITE)) {
        const bool bClosed = HasNetworkEvents(FD_CLOSE);
        if (WaitForSingleObject(m_hSocketEvent, deadline.Remaining()) != WAIT_OBJECT_0) {
            ThrowSocketError(WSAEWOULDBLOCK);
        }
        if (!GatherNetworkEvents()) {
            ThrowSocketError(WSAGetLastError());
        }
        if (!bClosed && HasNetworkEvents(FD_CLOSE)) {
            return;
        }
    }
    ConsumeNetworkEvents(FD_WRITE);
}
