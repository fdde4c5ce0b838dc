#include "socks/CSocksSocket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "net/CWSocketException.h"
#include "net/CWaitableTimer.h"

namespace {

// What a message rule says about the bytes gathered so far.
constexpr int MESSAGE_INCOMPLETE = 0;
constexpr int MESSAGE_INVALID = -1;

constexpr int CONNECTION_REQUEST_BUFFER = 257;
constexpr int REQUEST_DETAILS_BUFFER = 263;
constexpr int USER_AUTHENTICATION_BUFFER = 515;

uint16_t PortAt(const BYTE* p) {
    uint16_t nPort;
    std::memcpy(&nPort, p, sizeof(nPort));
    return ntohs(nPort);
}

// Every byte counts, a zero byte too: a credential cut at one would match a
// shorter configured value.
std::string WholeText(const BYTE* p, int nLength) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(nLength));
}

int Socks4Rule(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    request.m_bSocks5 = false;
    if (nCount < 9) {
        return MESSAGE_INCOMPLETE;
    }
    request.m_Socks4Version = p[0];
    request.m_Socks4Command = p[1];
    request.m_Socks4Port = PortAt(p + 2);
    std::memcpy(request.m_Socks4Address.data(), p + 4, 4);
    const BYTE* pZero = std::find(p + 8, p + nCount, BYTE{0});
    if (pZero == p + nCount) {
        return MESSAGE_INCOMPLETE;
    }
    request.m_sSocks4UserId.assign(reinterpret_cast<const char*>(p + 8), pZero - (p + 8));
    return static_cast<int>(pZero - p) + 1;
}

int Socks5GreetingRule(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    request.m_bSocks5 = true;
    request.m_Socks5Version = 5;
    if (nCount < 2) {
        return MESSAGE_INCOMPLETE;
    }
    request.m_MethodCount = p[1];
    if (nCount - 2 < request.m_MethodCount) {
        return MESSAGE_INCOMPLETE;
    }
    std::memcpy(request.m_Methods.data(), p + 2, request.m_MethodCount);
    return 2 + request.m_MethodCount;
}

int ConnectionRequestRule(CSocksConnectionRequest& request, const BYTE* p, int nCount) {
    switch (p[0]) {
        case 4:
            return Socks4Rule(request, p, nCount);
        case 5:
            return Socks5GreetingRule(request, p, nCount);
        default:
            return MESSAGE_INCOMPLETE;  // only the time-out ends such a read
    }
}

template <typename Form>
void StoreHeader(Form& form, const BYTE* p) {
    form.m_Version = p[0];
    form.m_Command = p[1];
    form.m_Reserved = p[2];
    form.m_AddressType = p[3];
}

// ATYP 1 and 4: the header, an address of fixed size, then the port.
template <typename Form>
int StoreFixedAddress(Form& form, const BYTE* p, int nCount) {
    constexpr int nAddress = static_cast<int>(std::tuple_size_v<decltype(form.m_Address)>);
    constexpr int nMessage = 4 + nAddress + 2;
    if (nCount < nMessage) {
        return MESSAGE_INCOMPLETE;
    }
    StoreHeader(form, p);
    std::memcpy(form.m_Address.data(), p + 4, nAddress);
    form.m_Port = PortAt(p + 4 + nAddress);
    return nMessage;
}

int RequestDetailsRule(CSocks5RequestDetails& details, const BYTE* p, int nCount) {
    if (nCount < 4) {
        return MESSAGE_INCOMPLETE;
    }
    switch (p[3]) {
        case 1:
            details.m_AddressType = ADDRESS_TYPE_IPV4;
            return StoreFixedAddress(details.m_IPv4, p, nCount);
        case 3: {
            details.m_AddressType = ADDRESS_TYPE_DOMAINNAME;
            if (nCount < 5) {
                return MESSAGE_INCOMPLETE;
            }
            const int nLength = p[4];
            if (nCount < nLength + 7) {
                return MESSAGE_INCOMPLETE;
            }
            StoreHeader(details.m_DomainName, p);
            details.m_DomainName.m_Length = p[4];
            std::memcpy(details.m_DomainName.m_Name.data(), p + 5, nLength);
            details.m_DomainName.m_Name[nLength] = '\0';
            details.m_DomainName.m_Port = PortAt(p + 5 + nLength);
            return nLength + 7;
        }
        case 4:
            details.m_AddressType = ADDRESS_TYPE_IPV6;
            return StoreFixedAddress(details.m_IPv6, p, nCount);
        default:
            return MESSAGE_INVALID;
    }
}

int UserAuthenticationRule(CSocksCredentials& credentials, const BYTE* p, int nCount) {
    if (p[0] != 1) {
        return MESSAGE_INVALID;
    }
    if (nCount < 2) {
        return MESSAGE_INCOMPLETE;
    }
    const int nUserLength = p[1];
    if (nUserLength == 0) {
        return MESSAGE_INVALID;
    }
    if (nCount < nUserLength + 2) {
        return MESSAGE_INCOMPLETE;
    }
    credentials.m_sUsername = WholeText(p + 2, nUserLength);
    if (nCount < nUserLength + 3) {
        return MESSAGE_INCOMPLETE;
    }
    const int nPasswordLength = p[2 + nUserLength];
    if (nPasswordLength == 0) {
        return MESSAGE_INVALID;
    }
    if (nCount < nUserLength + 3 + nPasswordLength) {
        return MESSAGE_INCOMPLETE;
    }
    credentials.m_sPassword = WholeText(p + 3 + nUserLength, nPasswordLength);
    return nUserLength + 3 + nPasswordLength;
}

}  // namespace

CSocksSocket::CSocksSocket() = default;

CSocksSocket::~CSocksSocket() = default;

bool CSocksSocket::ReadConnectionRequest(CSocksConnectionRequest& request, DWORD dwTimeout,
                                         CWaitableTimer& timer, HANDLE hStopEvent,
                                         HANDLE hSocketEvent) {
    BYTE buffer[CONNECTION_REQUEST_BUFFER];
    // A wake-up with nothing to read ends this read too.
    return ReadMessage(
        buffer, sizeof(buffer), true,
        [&request](const BYTE* p, int nCount) { return ConnectionRequestRule(request, p, nCount); },
        dwTimeout, timer, hStopEvent, hSocketEvent);
}

bool CSocksSocket::ReadUserAuthentication(CSocksCredentials& credentials, DWORD dwTimeout,
                                          CWaitableTimer& timer, HANDLE hStopEvent,
                                          HANDLE hSocketEvent) {
    BYTE buffer[USER_AUTHENTICATION_BUFFER];
    return ReadMessage(
        buffer, sizeof(buffer), false,
        [&credentials](const BYTE* p, int nCount) {
            return UserAuthenticationRule(credentials, p, nCount);
        },
        dwTimeout, timer, hStopEvent, hSocketEvent);
}

bool CSocksSocket::ReadRequestDetails(CSocks5RequestDetails& details, DWORD dwTimeout,
                                      CWaitableTimer& timer, HANDLE hStopEvent,
                                      HANDLE hSocketEvent) {
    BYTE buffer[REQUEST_DETAILS_BUFFER];
    return ReadMessage(
        buffer, sizeof(buffer), false,
        [&details](const BYTE* p, int nCount) { return RequestDetailsRule(details, p, nCount); },
        dwTimeout, timer, hStopEvent, hSocketEvent);
}

// Gathers bytes until the rule finds a complete message (its length) or an
// invalid one. Bytes kept from an earlier receive count first, so a message
// that is already here completes without a wait.
template <typename Rule>
bool CSocksSocket::ReadMessage(BYTE* pBuffer, int nSize, bool bNothingFails, Rule rule,
                               DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent,
                               HANDLE hSocketEvent) {
    int nCount = RestoreUnreadData(pBuffer, nSize);
    int nResult = nCount > 0 ? rule(pBuffer, nCount) : MESSAGE_INCOMPLETE;
    while (nResult == MESSAGE_INCOMPLETE) {
        const int nReceived = WaitAndReceive(pBuffer + nCount, nSize - nCount, dwTimeout, timer,
                                             hStopEvent, hSocketEvent);
        if (nReceived < 0 || (nReceived == 0 && bNothingFails)) {
            return false;
        }
        nCount += nReceived;
        if (nCount > 0) {
            nResult = rule(pBuffer, nCount);
        }
    }
    if (nResult == MESSAGE_INVALID) {
        return false;
    }
    KeepUnreadData(pBuffer + nResult, nCount - nResult);
    return true;
}

// One wait for data; the bytes received (0 when the wake-up found nothing),
// or -1 on a time-out, a stop request, an error or the peer's close: the
// rest of a message can never come after a close. A close reported while
// data is still unread gives that data first.
int CSocksSocket::WaitAndReceive(BYTE* pBuffer, int nRoom, DWORD dwTimeout, CWaitableTimer& timer,
                                 HANDLE hStopEvent, HANDLE hSocketEvent) {
    if (!WaitForData(dwTimeout, timer, hStopEvent, hSocketEvent)) {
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
bool CSocksSocket::WaitForData(DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent,
                               HANDLE hSocketEvent) {
    if (HasNetworkEvents(FD_READ | FD_CLOSE)) {
        return true;
    }
    if (!timer.SetRelativeDueTime(WaitLimit(dwTimeout), nullptr, nullptr, false)) {
        return false;
    }
    const HANDLE handles[3] = {hSocketEvent, timer.m_hTimer, hStopEvent};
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

int CSocksSocket::SelectEvents(HANDLE hEvent) {
    m_hSocketEvent = hEvent;
    m_lNetworkEvents = 0;
    return WSAEventSelect(GetHandle(), hEvent, FD_READ | FD_WRITE | FD_CLOSE);
}

bool CSocksSocket::GatherNetworkEvents() {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(GetHandle(), m_hSocketEvent, &events) == SOCKET_ERROR) {
        return false;
    }
    m_lNetworkEvents |= events.lNetworkEvents;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
    while (!HasNetworkEvents(FD_WRITE)) {
        const bool bClosed = HasNetworkEvents(FD_CLOSE);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto dwLeft = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, dwTimeout));
        if (WaitForSingleObject(m_hSocketEvent, dwLeft) != WAIT_OBJECT_0) {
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
