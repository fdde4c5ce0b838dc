// An event port's socket on a completion port: each operation is one
// overlapped WSARecv, WSASend, ConnectEx, WSARecvFrom, WSASendTo or AcceptEx
// whose record the port owns until its completion arrives (see
// CEventPortState.h). Everything is reported from the completion, so also
// an operation that ends or fails at its start reports from Wait. An idle
// socket's Receive or Forward waits with a zero-byte WSARecv, which holds no
// buffer; once it ends, what has arrived is taken at once into the port's
// lent buffer. While data keeps coming (a take fills its nMost) each one is a
// WSARecv of its own nMost buffer instead, until one finds less. A socket
// readable with nothing waiting has ended or failed, which a receive of one
// byte reports: relays that close together hold no buffer of nMost for it.
// A pending ReceiveFrom holds a buffer of its nMost bytes until a datagram
// arrives.
#include "net/event/CEventSocket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/socket/CWSocket.h"
#include "net/windows/CEventPortState.h"
#include "net/windows/COverlappedRecord.h"
#include "net/windows/IOverlappedOwner.h"

using EForward = IEventHandler::EForward;

struct CEventSocket::CState : IOverlappedOwner {
    CState(CEventSocket& socket, CEventPort::CState& port) : m_Socket(socket), m_Port(port) {}

    void Receive(int nMost);
    void Send(const BYTE* pData, int nLength);
    void Connect(const sockaddr* pAddress, int nLength);
    void Forward(CEventSocket& destination, int nMost);
    void ReceiveFrom(int nMost);
    bool SendTo(const BYTE* pData, int nLength, const sockaddr* pTo, int nToLength);
    void Accept();
    void CancelReceive();
    void Close();
    void OnCompleted(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) override;

  private:
    COverlappedRecord& Start(std::unique_ptr<COverlappedRecord> pRecord);
    // The buffer a take's record holds: none while the socket is idle, one
    // byte to learn how its stream ended, nMost while data keeps coming.
    int TakeSize(int nMost) const { return m_bBusy ? nMost : m_bEnding ? std::min(nMost, 1) : 0; }
    void Take(COverlappedRecord& record);
    // After a zero-byte receive: the bytes taken into the port's lent
    // buffer, 0 when none wait (the end of the stream or an error, which a
    // receive with a buffer then reports), or minus the error.
    int TakeWaiting();
    void Hand(COverlappedRecord& record);
    int StartConnect(COverlappedRecord& record, const sockaddr* pAddress, int nLength);
    bool EnsureBound(int nFamily);
    void HandOn(std::unique_ptr<COverlappedRecord> pRecord);
    void Forget(COverlappedRecord& record);

    void EndReceive(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes);
    void EndSend(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes);
    void EndConnect(std::unique_ptr<COverlappedRecord> pRecord);
    void EndTaking(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes);
    void EndProbe(std::unique_ptr<COverlappedRecord> pRecord);
    void EndHandingOn(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes);
    void EndForward(std::unique_ptr<COverlappedRecord> pRecord, EForward eWhat, int nError);

    void StartAccept(COverlappedRecord& record);
    int IssueAccept(COverlappedRecord& record);
    void EndReceiveFrom(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes);
    void EndAccept(std::unique_ptr<COverlappedRecord> pRecord);

  public:
    CEventSocket& m_Socket;
    CEventPort::CState& m_Port;
    SOCKET m_hSocket = INVALID_SOCKET;
    // The pending operations that take from the socket and hand to it, each
    // owned by the port; a Forward into this socket is the source's record.
    COverlappedRecord* m_pTaking = nullptr;
    COverlappedRecord* m_pHanding = nullptr;
    // The pending take is a zero-byte receive, for at most m_nTakeMost.
    bool m_bProbing = false;
    int m_nTakeMost = 0;
    // The last take filled its buffer: more is likely waiting.
    bool m_bBusy = false;
    // The socket is readable with nothing to read: its end or an error waits.
    bool m_bEnding = false;
    bool m_bCancelled = false;  // the pending Receive is to end without more
};

namespace {

// An overlapped send of what the record has left: 0 when it went at once (its
// completion still comes), WSA_IO_PENDING, or the code of its failure.
int IssueSend(COverlappedRecord& record, SOCKET hSocket) {
    WSABUF buffer = record.Rest();
    if (WSASend(hSocket, &buffer, 1, nullptr, 0, record.Begin(hSocket), nullptr) == 0) {
        return 0;
    }
    return WSAGetLastError();
}

}  // namespace

void CEventSocket::CState::Receive(int nMost) {
    m_nTakeMost = nMost;
    Take(Start(std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::Receive, *this,
                                                   TakeSize(nMost))));
}

void CEventSocket::CState::Send(const BYTE* pData, int nLength) {
    auto pRecord =
        std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::Send, *this, nLength);
    pRecord->Load(pData, nLength);
    COverlappedRecord& record = Start(std::move(pRecord));
    m_pHanding = &record;
    if (nLength <= 0) {
        m_Port.Conclude(record, 0);
        return;
    }
    Hand(record);
}

void CEventSocket::CState::Connect(const sockaddr* pAddress, int nLength) {
    COverlappedRecord& record =
        Start(std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::Connect, *this, 0));
    m_pHanding = &record;
    const int nResult = StartConnect(record, pAddress, nLength);
    if (nResult != 0 && nResult != WSA_IO_PENDING) {
        m_Port.Conclude(record, nResult);
    }
}

void CEventSocket::CState::Forward(CEventSocket& destination, int nMost) {
    m_nTakeMost = nMost;
    auto pRecord = std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::Forward, *this,
                                                       TakeSize(nMost));
    pRecord->SetTarget(&destination);
    COverlappedRecord& record = Start(std::move(pRecord));
    destination.m_pState->m_pHanding = &record;
    Take(record);
}

// The records of pending operations stay with the port, which frees them
// when the close has ended them.
void CEventSocket::CState::Close() {
    if (m_pTaking != nullptr) {
        Forget(*m_pTaking);
    }
    if (m_pHanding != nullptr) {
        Forget(*m_pHanding);
    }
    m_pTaking = nullptr;
    m_pHanding = nullptr;
    if (m_hSocket != INVALID_SOCKET) {
        closesocket(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}

void CEventSocket::CState::OnCompleted(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) {
    switch (pRecord->Kind()) {
        case COverlappedRecord::EKind::Receive:
            EndReceive(std::move(pRecord), dwBytes);
            break;
        case COverlappedRecord::EKind::Send:
            EndSend(std::move(pRecord), dwBytes);
            break;
        case COverlappedRecord::EKind::Connect:
            EndConnect(std::move(pRecord));
            break;
        case COverlappedRecord::EKind::Forward:
            if (pRecord->IsHandingOn()) {
                EndHandingOn(std::move(pRecord), dwBytes);
            } else {
                EndTaking(std::move(pRecord), dwBytes);
            }
            break;
        case COverlappedRecord::EKind::ReceiveFrom:
            EndReceiveFrom(std::move(pRecord), dwBytes);
            break;
        case COverlappedRecord::EKind::Accept:
            EndAccept(std::move(pRecord));
            break;
        case COverlappedRecord::EKind::SendTo:
            break;  // disowned at its start: never here
    }
}

COverlappedRecord& CEventSocket::CState::Start(std::unique_ptr<COverlappedRecord> pRecord) {
    return m_Port.Adopt(std::move(pRecord));
}

// An overlapped receive into the whole buffer: a Receive, or a Forward's;
// one of no buffer waits for data without taking any.
void CEventSocket::CState::Take(COverlappedRecord& record) {
    m_pTaking = &record;
    m_bEnding = false;
    m_bProbing = record.Whole().len == 0 && m_nTakeMost > 0;
    WSABUF buffer = record.Whole();
    DWORD dwFlags = 0;
    if (WSARecv(m_hSocket, &buffer, 1, nullptr, &dwFlags, record.Begin(m_hSocket), nullptr) == 0) {
        return;
    }
    const int nError = WSAGetLastError();
    if (nError != WSA_IO_PENDING) {
        m_Port.Conclude(record, nError);
    }
}

// The bytes waiting are there, so the receive returns at once whatever the
// socket's mode.
int CEventSocket::CState::TakeWaiting() {
    u_long nWaiting = 0;
    if (ioctlsocket(m_hSocket, FIONREAD, &nWaiting) == SOCKET_ERROR) {
        return -WSAGetLastError();
    }
    if (nWaiting == 0) {
        m_bEnding = true;
        return 0;
    }
    const u_long nLent = static_cast<u_long>(CEventPort::CState::LENT_SIZE);
    const int nMost = std::min(m_nTakeMost, static_cast<int>(std::min(nWaiting, nLent)));
    const int nTaken = recv(m_hSocket, reinterpret_cast<char*>(m_Port.Lent()), nMost, 0);
    if (nTaken == SOCKET_ERROR) {
        return -WSAGetLastError();
    }
    m_bBusy = nTaken == m_nTakeMost;
    return nTaken;
}

void CEventSocket::CState::Hand(COverlappedRecord& record) {
    const int nResult = IssueSend(record, m_hSocket);
    if (nResult != 0 && nResult != WSA_IO_PENDING) {
        m_Port.Conclude(record, nResult);
    }
}

// ConnectEx wants a bound socket, and is found through the socket's own
// provider. The unspecified network fails as CWSocket::Connect has it.
int CEventSocket::CState::StartConnect(COverlappedRecord& record, const sockaddr* pAddress,
                                       int nLength) {
    if (CWSocket::IsUnspecifiedNetwork(pAddress, nLength)) {
        return WSAEADDRNOTAVAIL;
    }
    LPFN_CONNECTEX pConnectEx = nullptr;
    GUID connectEx = WSAID_CONNECTEX;
    DWORD dwReturned = 0;
    if (WSAIoctl(m_hSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &connectEx, sizeof connectEx,
                 &pConnectEx, sizeof pConnectEx, &dwReturned, nullptr, nullptr) == SOCKET_ERROR ||
        !EnsureBound(pAddress->sa_family)) {
        return WSAGetLastError();
    }
    if (pConnectEx(m_hSocket, pAddress, nLength, nullptr, 0, nullptr, record.Begin(m_hSocket))) {
        return 0;
    }
    return WSAGetLastError();
}

bool CEventSocket::CState::EnsureBound(int nFamily) {
    sockaddr_storage address{};
    int nLength = sizeof address;
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
        return true;
    }
    address = sockaddr_storage{};
    address.ss_family = static_cast<ADDRESS_FAMILY>(nFamily);
    nLength = nFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return bind(m_hSocket, reinterpret_cast<const sockaddr*>(&address), nLength) == 0;
}

// The piece a Forward took goes to its destination; Held while the system
// has not taken all of it at once.
void CEventSocket::CState::HandOn(std::unique_ptr<COverlappedRecord> pRecord) {
    const SOCKET hTarget = pRecord->Target()->m_pState->m_hSocket;
    COverlappedRecord& record = Start(std::move(pRecord));
    const int nResult = IssueSend(record, hTarget);
    if (nResult == WSA_IO_PENDING) {
        m_Socket.Handler().OnForwarded(m_Socket, EForward::Held, 0);
    } else if (nResult != 0) {
        m_Port.Conclude(record, nResult);
    }
}

// This socket closes: its own operations report nothing, and a Forward into
// it fails at its end.
void CEventSocket::CState::Forget(COverlappedRecord& record) {
    if (record.Owner() != this) {
        record.SetTarget(nullptr);
        return;
    }
    record.Disown();
    if (CEventSocket* pTarget = record.Target()) {
        pTarget->m_pState->m_pHanding = nullptr;
        record.SetTarget(nullptr);
    }
}

// The record is freed after the report, which may free this socket: nothing
// of it is touched after a report.
void CEventSocket::CState::EndReceive(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) {
    m_pTaking = nullptr;
    const bool bCancelled = std::exchange(m_bCancelled, false);
    const int nError = pRecord->Result();
    if (std::exchange(m_bProbing, false) && nError == 0) {
        const int nTaken = TakeWaiting();
        if (nTaken == 0 && bCancelled) {
            m_Socket.Handler().OnReceived(m_Socket, nullptr, 0, WSA_OPERATION_ABORTED);
        } else if (nTaken == 0) {
            Receive(m_nTakeMost);
        } else if (nTaken < 0) {
            m_Socket.Handler().OnReceived(m_Socket, nullptr, 0, -nTaken);
        } else {
            m_Socket.Handler().OnReceived(m_Socket, m_Port.Lent(), nTaken, 0);
        }
        return;
    }
    const int nLength = nError == 0 ? static_cast<int>(dwBytes) : 0;
    m_bBusy = nError == 0 && nLength > 0 && nLength == m_nTakeMost;
    m_Socket.Handler().OnReceived(m_Socket, pRecord->Data(), nLength, nError);
}

void CEventSocket::CState::EndSend(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) {
    const int nError = pRecord->Result();
    if (nError == 0 && pRecord->Advance(dwBytes)) {
        Hand(Start(std::move(pRecord)));
        return;
    }
    m_pHanding = nullptr;
    m_Socket.Handler().OnSent(m_Socket, nError);
}

// The connected socket takes the state of its connection, as getpeername and
// shutdown need.
void CEventSocket::CState::EndConnect(std::unique_ptr<COverlappedRecord> pRecord) {
    m_pHanding = nullptr;
    int nError = pRecord->Result();
    if (nError == 0 &&
        setsockopt(m_hSocket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) == SOCKET_ERROR) {
        nError = WSAGetLastError();
    }
    m_Socket.Handler().OnConnected(m_Socket, nError);
}

void CEventSocket::CState::EndTaking(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) {
    const bool bProbe = std::exchange(m_bProbing, false);
    const int nError = pRecord->Result();
    m_bBusy = nError == 0 && dwBytes > 0 && static_cast<int>(dwBytes) == m_nTakeMost;
    if (nError != 0) {
        EndForward(std::move(pRecord), EForward::Failed, nError);
    } else if (bProbe && pRecord->Target() != nullptr) {
        EndProbe(std::move(pRecord));
    } else if (dwBytes == 0 && !bProbe) {
        EndForward(std::move(pRecord), EForward::Ended, 0);
    } else if (pRecord->Target() == nullptr) {
        EndForward(std::move(pRecord), EForward::Failed, WSAENOTSOCK);
    } else {
        m_Socket.m_ullForwarded += dwBytes;
        pRecord->HandOn(static_cast<int>(dwBytes));
        HandOn(std::move(pRecord));
    }
}

// A Forward's zero-byte receive has ended: its piece is taken now, or a
// receive with a buffer is left to find the end of the stream or the error.
void CEventSocket::CState::EndProbe(std::unique_ptr<COverlappedRecord> pRecord) {
    const int nTaken = TakeWaiting();
    if (nTaken < 0) {
        EndForward(std::move(pRecord), EForward::Failed, -nTaken);
        return;
    }
    CEventSocket& destination = *pRecord->Target();
    if (nTaken == 0) {
        m_pTaking = nullptr;
        destination.m_pState->m_pHanding = nullptr;
        Forward(destination, m_nTakeMost);
        return;
    }
    m_Socket.m_ullForwarded += static_cast<ULONGLONG>(nTaken);
    pRecord->HandOnCopy(m_Port.Lent(), nTaken);
    HandOn(std::move(pRecord));
}

void CEventSocket::CState::EndHandingOn(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) {
    const int nError = pRecord->Target() == nullptr ? WSAENOTSOCK : pRecord->Result();
    if (nError != 0) {
        EndForward(std::move(pRecord), EForward::Failed, nError);
    } else if (pRecord->Advance(dwBytes)) {
        HandOn(std::move(pRecord));
    } else {
        EndForward(std::move(pRecord), EForward::Delivered, 0);
    }
}

void CEventSocket::CState::EndForward(std::unique_ptr<COverlappedRecord> pRecord, EForward eWhat,
                                      int nError) {
    m_pTaking = nullptr;
    if (CEventSocket* pTarget = pRecord->Target()) {
        pTarget->m_pState->m_pHanding = nullptr;
    }
    m_Socket.Handler().OnForwarded(m_Socket, eWhat, nError);
}

namespace {

// Room for each address AcceptEx writes: the largest, and 16 bytes more.
constexpr int ACCEPT_ADDRESS_ROOM = sizeof(sockaddr_storage) + 16;

// An extension function of the socket's provider, or null.
template <typename TFunction>
TFunction ExtensionFunction(SOCKET hSocket, GUID id) {
    TFunction pFunction = nullptr;
    DWORD dwReturned = 0;
    if (WSAIoctl(hSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &pFunction,
                 sizeof pFunction, &dwReturned, nullptr, nullptr) == SOCKET_ERROR) {
        return nullptr;
    }
    return pFunction;
}

}  // namespace

void CEventSocket::CState::ReceiveFrom(int nMost) {
    COverlappedRecord& record = Start(
        std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::ReceiveFrom, *this, nMost));
    m_pTaking = &record;
    WSABUF buffer = record.Whole();
    DWORD dwFlags = 0;
    if (WSARecvFrom(m_hSocket, &buffer, 1, nullptr, &dwFlags, record.From(), record.FromLength(),
                    record.Begin(m_hSocket), nullptr) == 0) {
        return;
    }
    const int nError = WSAGetLastError();
    if (nError != WSA_IO_PENDING) {
        m_Port.Conclude(record, nError);
    }
}

// The record has no owner from the start: its completion only frees it.
bool CEventSocket::CState::SendTo(const BYTE* pData, int nLength, const sockaddr* pTo,
                                  int nToLength) {
    if (CWSocket::IsUnspecifiedNetwork(pTo, nToLength)) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return false;
    }
    auto pRecord =
        std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::SendTo, *this, nLength);
    pRecord->Load(pData, nLength);
    COverlappedRecord& record = Start(std::move(pRecord));
    record.Disown();
    WSABUF buffer = record.Rest();
    if (WSASendTo(m_hSocket, &buffer, 1, nullptr, 0, pTo, nToLength, record.Begin(m_hSocket),
                  nullptr) == 0) {
        return true;
    }
    const int nError = WSAGetLastError();
    if (nError == WSA_IO_PENDING) {
        return true;
    }
    m_Port.Conclude(record, nError);
    WSASetLastError(nError);
    return false;
}

// The receive's completion follows, with its bytes if they came first; a
// zero-byte receive that ends with nothing to take is not made again.
void CEventSocket::CState::CancelReceive() {
    if (m_pTaking != nullptr && m_pTaking->Kind() == COverlappedRecord::EKind::Receive) {
        m_bCancelled = true;
        CancelIoEx(reinterpret_cast<HANDLE>(m_hSocket), m_pTaking->Overlapped());
    }
}

void CEventSocket::CState::Accept() {
    const int nRoom = 2 * ACCEPT_ADDRESS_ROOM;
    StartAccept(
        Start(std::make_unique<COverlappedRecord>(COverlappedRecord::EKind::Accept, *this, nRoom)));
}

void CEventSocket::CState::StartAccept(COverlappedRecord& record) {
    m_pTaking = &record;
    const int nResult = IssueAccept(record);
    if (nResult != 0 && nResult != WSA_IO_PENDING) {
        m_Port.Conclude(record, nResult);
    }
}

// AcceptEx takes the connection into a socket made for it beforehand, of
// the listening socket's family.
int CEventSocket::CState::IssueAccept(COverlappedRecord& record) {
    sockaddr_storage local{};
    int nLength = sizeof local;
    const auto pAcceptEx = ExtensionFunction<LPFN_ACCEPTEX>(m_hSocket, WSAID_ACCEPTEX);
    if (pAcceptEx == nullptr ||
        getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&local), &nLength) == SOCKET_ERROR) {
        return WSAGetLastError();
    }
    const SOCKET hAccepted = socket(local.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (hAccepted == INVALID_SOCKET) {
        return WSAGetLastError();
    }
    record.SetAccepted(hAccepted);
    DWORD dwReceived = 0;
    WSABUF buffer = record.Whole();
    if (pAcceptEx(m_hSocket, hAccepted, buffer.buf, 0, ACCEPT_ADDRESS_ROOM, ACCEPT_ADDRESS_ROOM,
                  &dwReceived, record.Begin(m_hSocket))) {
        return 0;
    }
    return WSAGetLastError();
}

// A datagram longer than the buffer ends with WSAEMSGSIZE, and is lost.
void CEventSocket::CState::EndReceiveFrom(std::unique_ptr<COverlappedRecord> pRecord,
                                          DWORD dwBytes) {
    m_pTaking = nullptr;
    const int nError = pRecord->Result();
    const int nLength = nError == 0 ? static_cast<int>(dwBytes) : 0;
    m_Socket.Handler().OnReceivedFrom(m_Socket, pRecord->Data(), nLength, pRecord->From(),
                                      *pRecord->FromLength(), nError);
}

// The accepted socket takes the listening socket's state, as getpeername and
// shutdown need; a connection reset before it was taken is not reported.
void CEventSocket::CState::EndAccept(std::unique_ptr<COverlappedRecord> pRecord) {
    int nError = pRecord->Result();
    if (nError == WSAECONNRESET) {
        closesocket(pRecord->TakeAccepted());
        StartAccept(Start(std::move(pRecord)));
        return;
    }
    m_pTaking = nullptr;
    const SOCKET hAccepted = pRecord->Accepted();
    if (nError == 0 &&
        setsockopt(hAccepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&m_hSocket), sizeof m_hSocket) == SOCKET_ERROR) {
        nError = WSAGetLastError();
    }
    const auto pAddresses =
        ExtensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(m_hSocket, WSAID_GETACCEPTEXSOCKADDRS);
    sockaddr* pLocal = nullptr;
    sockaddr* pRemote = nullptr;
    INT nLocalLength = 0;
    INT nRemoteLength = 0;
    if (nError == 0 && pAddresses == nullptr) {
        nError = WSAGetLastError();
    }
    if (nError != 0) {
        m_Socket.Handler().OnAccepted(m_Socket, INVALID_SOCKET, nullptr, 0, nError);
        return;
    }
    WSABUF buffer = pRecord->Whole();
    pAddresses(buffer.buf, 0, ACCEPT_ADDRESS_ROOM, ACCEPT_ADDRESS_ROOM, &pLocal, &nLocalLength,
               &pRemote, &nRemoteLength);
    sockaddr_storage from{};
    const int nFromLength = std::min<int>(nRemoteLength, sizeof from);
    std::memcpy(&from, pRemote, static_cast<size_t>(nFromLength));
    m_Socket.Handler().OnAccepted(m_Socket, pRecord->TakeAccepted(),
                                  reinterpret_cast<const sockaddr*>(&from), nFromLength, 0);
}

CEventSocket::CEventSocket(CEventPort& port, IEventHandler& handler)
    : m_pPort(&port),
      m_pHandler(&handler),
      m_pState(std::make_unique<CState>(*this, *port.m_pState)) {}

CEventSocket::~CEventSocket() {
    Close();
}

bool CEventSocket::Attach(SOCKET hSocket) {
    m_pPort->CheckOwner("CEventSocket::Attach");
    Close();
    m_pState->m_hSocket = hSocket;
    return m_pState->m_Port.Tie(hSocket);
}

// Overlapped calls never block, whatever the mode.
bool CEventSocket::AttachNonBlocking(SOCKET hSocket) {
    m_pPort->CheckOwner("CEventSocket::AttachNonBlocking");
    return Attach(hSocket);
}

bool CEventSocket::AttachShared(SOCKET) {
    m_pPort->CheckOwner("CEventSocket::AttachShared");
    WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

bool CEventSocket::SharesListeners() {
    return false;
}

// The system unties a socket from its completion port only when it is
// closed: a later owner's overlapped calls would still end there, where no
// record names them. Its blocking calls and event selections end no
// completion.
SOCKET CEventSocket::Detach() {
    m_pPort->CheckOwner("CEventSocket::Detach");
    return std::exchange(m_pState->m_hSocket, INVALID_SOCKET);
}

SOCKET CEventSocket::GetHandle() const {
    return m_pState->m_hSocket;
}

void CEventSocket::Receive(int nMost) {
    m_pPort->CheckOwner("CEventSocket::Receive");
    m_pState->Receive(nMost);
}

void CEventSocket::Send(const BYTE* pData, int nLength) {
    m_pPort->CheckOwner("CEventSocket::Send");
    m_pState->Send(pData, nLength);
}

void CEventSocket::Connect(const sockaddr* pAddress, int nLength) {
    m_pPort->CheckOwner("CEventSocket::Connect");
    m_pState->Connect(pAddress, nLength);
}

void CEventSocket::Forward(CEventSocket& destination, int nMost) {
    m_pPort->CheckOwner("CEventSocket::Forward");
    m_pState->Forward(destination, nMost);
}

void CEventSocket::ReceiveFrom(int nMost) {
    m_pState->ReceiveFrom(nMost);
}

bool CEventSocket::SendTo(const BYTE* pData, int nLength, const sockaddr* pTo, int nToLength) {
    return m_pState->SendTo(pData, nLength, pTo, nToLength);
}

void CEventSocket::Accept() {
    m_pState->Accept();
}

void CEventSocket::CancelReceive() {
    m_pState->CancelReceive();
}

bool CEventSocket::Shutdown() {
    m_pPort->CheckOwner("CEventSocket::Shutdown");
    return shutdown(m_pState->m_hSocket, SD_SEND) == 0;
}

void CEventSocket::Close() {
    m_pPort->CheckOwner("CEventSocket::Close");
    m_pState->Close();
}
