// The Linux event socket: each operation is tried when epoll's flags say it
// may go, and otherwise waits for the next edge; see CEventSocketState.h.
#include "net/event/CEventSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/linux/CEventSocketState.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"

using EForward = IEventHandler::EForward;

CEventSocket::CEventSocket(CEventPort& port, IEventHandler& handler)
    : m_pPort(&port), m_pHandler(&handler) {}

CEventSocket::~CEventSocket() {
    Close();
}

bool CEventSocket::Attach(SOCKET hSocket) {
    m_pPort->CheckOwner("CEventSocket::Attach");
    return AttachNonBlocking(hSocket) && m_pState->MakeNonBlocking();
}

bool CEventSocket::AttachNonBlocking(SOCKET hSocket) {
    m_pPort->CheckOwner("CEventSocket::AttachNonBlocking");
    Close();
    if (m_pPort->m_pState == nullptr) {
        closesocket(hSocket);
        WSASetLastError(EBADF);
        return false;
    }
    m_pState = std::make_unique<CState>(*m_pPort->m_pState, *this, hSocket);
    return m_pState->Tie();
}

bool CEventSocket::AttachShared(SOCKET hListener) {
    m_pPort->CheckOwner("CEventSocket::AttachShared");
    Close();
    if (m_pPort->m_pState == nullptr) {
        WSASetLastError(EBADF);
        return false;
    }
    auto pState = std::make_unique<CState>(*m_pPort->m_pState, *this, hListener);
    if (!pState->MakeNonBlocking() || !pState->TieShared()) {
        const int nError = errno;
        pState->m_hSocket = INVALID_SOCKET;  // its owner's to close
        WSASetLastError(nError);
        return false;
    }
    m_pState = std::move(pState);
    return true;
}

bool CEventSocket::SharesListeners() {
    return true;
}

SOCKET CEventSocket::Detach() {
    m_pPort->CheckOwner("CEventSocket::Detach");
    if (m_pState == nullptr) {
        return INVALID_SOCKET;
    }
    m_pState->EndAll();
    const SOCKET hSocket = m_pState->Untie();
    m_pPort->m_pState->Retire(std::move(m_pState));
    return hSocket;
}

SOCKET CEventSocket::GetHandle() const {
    return m_pState != nullptr ? m_pState->m_hSocket : INVALID_SOCKET;
}

void CEventSocket::Receive(int nMost) {
    m_pPort->CheckOwner("CEventSocket::Receive");
    if (m_pState != nullptr) {
        m_pState->StartReceive(nMost);
    }
}

void CEventSocket::Send(const BYTE* pData, int nLength) {
    m_pPort->CheckOwner("CEventSocket::Send");
    if (m_pState != nullptr) {
        m_pState->StartSend(pData, nLength);
    }
}

void CEventSocket::Connect(const sockaddr* pAddress, int nLength) {
    m_pPort->CheckOwner("CEventSocket::Connect");
    if (m_pState != nullptr) {
        m_pState->StartConnect(pAddress, nLength);
    }
}

void CEventSocket::Forward(CEventSocket& destination, int nMost) {
    m_pPort->CheckOwner("CEventSocket::Forward");
    if (m_pState != nullptr && destination.m_pState != nullptr) {
        m_pState->StartForward(*destination.m_pState, nMost);
    }
}

void CEventSocket::ReceiveFrom(int nMost) {
    if (m_pState != nullptr) {
        m_pState->StartReceiveFrom(nMost);
    }
}

bool CEventSocket::SendTo(const BYTE* pData, int nLength, const sockaddr* pTo, int nToLength) {
    if (m_pState == nullptr) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    return m_pState->SendToNow(pData, nLength, pTo, nToLength);
}

void CEventSocket::Accept() {
    if (m_pState != nullptr) {
        m_pState->StartAccept();
    }
}

void CEventSocket::CancelReceive() {
    if (m_pState != nullptr) {
        m_pState->CancelReceive();
    }
}

bool CEventSocket::Shutdown() {
    m_pPort->CheckOwner("CEventSocket::Shutdown");
    return m_pState != nullptr && shutdown(m_pState->m_hSocket, SD_SEND) == 0;
}

// The descriptor goes at once, so the peer sees the close now; the state
// only once the round is over. The close takes it out of epoll: it is
// close-on-exec and never duplicated, so no other descriptor keeps it
// registered.
void CEventSocket::Close() {
    m_pPort->CheckOwner("CEventSocket::Close");
    if (m_pState == nullptr) {
        return;
    }
    m_pState->EndAll();
    closesocket(std::exchange(m_pState->m_hSocket, INVALID_SOCKET));
    m_pPort->m_pState->Retire(std::move(m_pState));
}

CEventSocket::CState::CState(CEventPort::CState& port, CEventSocket& owner, SOCKET hSocket)
    : m_Port(port), m_Owner(owner), m_hSocket(hSocket) {}

CEventSocket::CState::~CState() {
    if (m_hSocket != INVALID_SOCKET) {
        closesocket(m_hSocket);
    }
}

bool CEventSocket::CState::MakeNonBlocking() {
    m_nFileFlags = fcntl(m_hSocket, F_GETFL);
    if (m_nFileFlags < 0) {
        return false;
    }
    m_bModeChanged = (m_nFileFlags & O_NONBLOCK) == 0;
    return !m_bModeChanged || fcntl(m_hSocket, F_SETFL, m_nFileFlags | O_NONBLOCK) == 0;
}

bool CEventSocket::CState::Tie() {
    epoll_event registration{};
    registration.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    registration.data.ptr = static_cast<CEventRecord*>(this);
    return epoll_ctl(m_Port.m_Epoll.Get(), EPOLL_CTL_ADD, m_hSocket, &registration) == 0;
}

// Exclusive: a connection wakes one of the instances waiting for it, not
// every event thread. Level-triggered: each wake takes one connection and
// the socket is reported again while more wait, so that no accept is made
// only to hear that none waits, and a burst is spread over the ports.
// Other ports' modes are not restored by this one.
bool CEventSocket::CState::TieShared() {
    m_bModeChanged = false;
    m_bShared = true;
    epoll_event registration{};
    registration.events = EPOLLIN | EPOLLEXCLUSIVE;
    registration.data.ptr = static_cast<CEventRecord*>(this);
    return epoll_ctl(m_Port.m_Epoll.Get(), EPOLL_CTL_ADD, m_hSocket, &registration) == 0;
}

void CEventSocket::CState::EndAll() {
    m_Port.m_Ready.Remove(*this);
    if (m_eInput == EInput::Forward) {
        CState& to = *m_pForwardTo;
        to.m_eOutput = EOutput::None;
        to.m_pForwardFrom = nullptr;
        to.DropHeld();
    }
    if (m_eOutput == EOutput::ForwardIn) {
        m_pForwardFrom->m_eInput = EInput::None;
        m_pForwardFrom->m_pForwardTo = nullptr;
    }
    m_eInput = EInput::None;
    m_bReceiveCancelled = false;
    m_pForwardTo = nullptr;
    m_eOutput = EOutput::None;
    m_pForwardFrom = nullptr;
    m_bOutputEnded = false;
    DropHeld();
}

void CEventSocket::CState::Unregister() {
    epoll_ctl(m_Port.m_Epoll.Get(), EPOLL_CTL_DEL, m_hSocket, nullptr);
}

SOCKET CEventSocket::CState::Untie() {
    Unregister();
    if (m_bModeChanged) {
        fcntl(m_hSocket, F_SETFL, m_nFileFlags);
    }
    return std::exchange(m_hSocket, INVALID_SOCKET);
}

void CEventSocket::CState::StartReceive(int nMost) {
    m_eInput = EInput::Receive;
    m_nInputMost = nMost;
    Poke();
}

// Sent at once as far as the system takes it, so that the caller's bytes
// are copied only when some must wait.
void CEventSocket::CState::StartSend(const BYTE* pData, int nLength) {
    m_eOutput = EOutput::Send;
    const int nSent = nLength > 0 ? SendNow(pData, nLength) : 0;
    if (nSent < 0) {
        QueueEnd(-nSent);
    } else if (nSent == nLength) {
        QueueEnd(0);
    } else {
        Hold(pData + nSent, nLength - nSent);
        Poke();
    }
}

// The connection's end comes as writability or an error; edges seen before
// it belong to the unconnected socket, and nothing is there to read.
void CEventSocket::CState::StartConnect(const sockaddr* pAddress, int nLength) {
    m_eOutput = EOutput::Connect;
    m_bReadable = false;
    m_bWritable = false;
    m_bHungUp = false;
    if (CWSocket::IsUnspecifiedNetwork(pAddress, nLength)) {
        QueueEnd(WSAEADDRNOTAVAIL);
    } else if (connect(m_hSocket, pAddress, static_cast<socklen_t>(nLength)) == 0) {
        QueueEnd(0);
    } else if (errno != EINPROGRESS) {
        QueueEnd(errno);
    }
}

void CEventSocket::CState::StartForward(CState& destination, int nMost) {
    m_eInput = EInput::Forward;
    m_nInputMost = nMost;
    m_pForwardTo = &destination;
    destination.m_eOutput = EOutput::ForwardIn;
    destination.m_pForwardFrom = this;
    Poke();
}

void CEventSocket::CState::OnEvents(uint32_t nEvents) {
    if ((nEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        m_bHungUp = true;
    }
    if ((nEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        m_bReadable = true;
    }
    if ((nEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        m_bWritable = true;
    }
    Poke();
}

bool CEventSocket::CState::HoldsBytes() const {
    return m_nHeldOffset < m_nHeldLength || m_pPipe != nullptr;
}

int CEventSocket::CState::Held() const {
    return m_pPipe != nullptr ? m_pPipe->Pending() : m_nHeldLength - m_nHeldOffset;
}

// A Forward takes no new piece while its last one waits at the destination.
bool CEventSocket::CState::CanRun() const {
    const bool bInput =
        m_bReceiveCancelled ||
        (m_bReadable && (m_eInput == EInput::Receive || TakesOneAtATime() ||
                         (m_eInput == EInput::Forward && !m_pForwardTo->HoldsBytes())));
    const bool bOutput =
        m_bOutputEnded ||
        (m_bWritable && (m_eOutput == EOutput::Send || m_eOutput == EOutput::Connect ||
                         (m_eOutput == EOutput::ForwardIn && HoldsBytes())));
    return bInput || bOutput;
}

void CEventSocket::CState::Poke() {
    if (CanRun()) {
        m_Port.m_Ready.Add(*this);
    }
}

// A report may close or destroy the socket, or start its next operation;
// the record is still there until the round ends, and m_hSocket says
// whether it is still in use.
void CEventSocket::CState::Run() {
    if (m_bReceiveCancelled) {
        ReportCancelledReceive();
    } else if (m_bReadable && m_eInput == EInput::Receive) {
        RunReceive();
    } else if (m_bReadable && m_eInput == EInput::Forward && !m_pForwardTo->HoldsBytes()) {
        ForwardPieces();
    } else if (m_bReadable && TakesOneAtATime()) {
        RunIntake();
    }
    if (m_hSocket != INVALID_SOCKET) {
        RunOutput();
    }
}

void CEventSocket::CState::RunReceive() {
    const int nMost = std::min(m_nInputMost, CEventPort::CState::SCRATCH_SIZE);
    BYTE* const pBuffer = m_Port.m_pScratch.get();
    const ssize_t nReceived = recv(m_hSocket, pBuffer, static_cast<size_t>(nMost), 0);
    int nError = 0;
    if (nReceived < 0) {
        nError = errno;
        if (nError == EAGAIN) {
            m_bReadable = false;
            return;
        }
        if (nError == EINTR) {
            Poke();
            return;
        }
    } else if (nReceived < nMost && nReceived > 0 && !m_bHungUp) {
        m_bReadable = false;  // drained: data after it comes with an edge of its own
    }
    m_eInput = EInput::None;
    m_Owner.Handler().OnReceived(m_Owner, pBuffer, std::max<int>(static_cast<int>(nReceived), 0),
                                 nError);
}

// While each piece goes on whole at once and more is waiting, the next
// follows in the same turn, up to PIECES_PER_TURN: a connection's pieces then
// leave back to back, as they do from a worker, instead of one a round
// between those of every other connection, which costs the reader a wake-up
// a piece. One report says what they came to.
void CEventSocket::CState::ForwardPieces() {
    int nWhole = 0;
    EPiece ePiece = EPiece::Whole;
    while (ePiece == EPiece::Whole && nWhole < PIECES_PER_TURN && m_bReadable) {
        ePiece = TakePiece(nWhole == 0);
        if (ePiece == EPiece::Whole) {
            ++nWhole;
            m_pForwardTo->DropHeld();
        }
    }
    switch (ePiece) {
        case EPiece::Whole:
            EndForward(EForward::Delivered, 0);
            break;
        case EPiece::Held:
            m_Owner.Handler().OnForwarded(m_Owner, EForward::Held, 0);
            break;
        case EPiece::Nothing:
            if (nWhole > 0) {
                EndForward(EForward::Delivered, 0);
            }
            break;
        case EPiece::Reported:
            break;
    }
}

// Pieces are copied through the scratch buffer, at most SMALL_PIECE while
// they are small, and spliced once a copy fills that: a request and its
// answer cost a receive and a send, a bulk stream the splice's two calls a
// pass without a copy. The Forward splices from then on: a bulk stream's
// passes often find less than SMALL_PIECE waiting, and copying those costs
// more CPU than the same two calls of a splice.
CEventSocket::CState::EPiece CEventSocket::CState::TakePiece(bool bFirst) {
    if (m_nInputMost > LARGEST_COPIED_PIECE && m_bSplicing) {
        const int nPass = std::min(m_nInputMost, LARGEST_SPLICED_PASS);
        std::unique_ptr<CSplicePipe> pPipe = m_Port.m_Pipes.Take(nPass);
        if (pPipe != nullptr) {
            return SplicePiece(std::move(pPipe), nPass, bFirst);
        }
    }
    return CopyPiece(bFirst);
}

// The pipe goes back to the pool unless the piece waits in it.
CEventSocket::CState::EPiece CEventSocket::CState::SplicePiece(std::unique_ptr<CSplicePipe> pPipe,
                                                               int nPass, bool bFirst) {
    int nTaken = 0;
    int nError = 0;
    try {
        nTaken = pPipe->Fill(m_hSocket, nPass);
    } catch (const CWSocketException& e) {
        nError = e.m_nErrorCode;
    }
    if (nError != 0 || nTaken <= 0) {
        m_Port.m_Pipes.Give(std::move(pPipe), nPass);
        if (nError != 0) {
            EndForward(EForward::Failed, nError);
            return EPiece::Reported;
        }
        if (nTaken == 0) {
            return EndOfStream(bFirst);
        }
        m_bReadable = false;
        return EPiece::Nothing;
    }
    m_Owner.m_ullForwarded += static_cast<ULONGLONG>(nTaken);
    if (nTaken < nPass && !m_bHungUp) {
        m_bReadable = false;
    }
    CState& to = *m_pForwardTo;
    to.m_pPipe = std::move(pPipe);
    to.m_nPipeCapacity = nPass;
    return to.HandOnFirst();
}

// The end of the stream stays to be read again: after whole pieces it is
// left for the next Forward, whose report it is.
CEventSocket::CState::EPiece CEventSocket::CState::EndOfStream(bool bFirst) {
    if (!bFirst) {
        return EPiece::Nothing;
    }
    EndForward(EForward::Ended, 0);
    return EPiece::Reported;
}

CEventSocket::CState::EPiece CEventSocket::CState::CopyPiece(bool bFirst) {
    // Splicing, but no pipe to be had: the piece is copied whole.
    const int nLimit =
        m_nInputMost > LARGEST_COPIED_PIECE && !m_bSplicing ? SMALL_PIECE : m_nInputMost;
    const int nMost = std::min(nLimit, CEventPort::CState::SCRATCH_SIZE);
    BYTE* const pBuffer = m_Port.m_pScratch.get();
    const ssize_t nTaken = recv(m_hSocket, pBuffer, static_cast<size_t>(nMost), 0);
    if (nTaken < 0) {
        const int nError = errno;
        if (nError == EAGAIN) {
            m_bReadable = false;
        } else if (nError == EINTR) {
            Poke();
        } else {
            EndForward(EForward::Failed, nError);
            return EPiece::Reported;
        }
        return EPiece::Nothing;
    }
    if (nTaken == 0) {
        return EndOfStream(bFirst);
    }
    m_Owner.m_ullForwarded += static_cast<ULONGLONG>(nTaken);
    if (nTaken < nMost && !m_bHungUp) {
        m_bReadable = false;
    }
    if (nLimit == SMALL_PIECE) {
        m_bSplicing = nTaken == nMost;
    }
    CState& to = *m_pForwardTo;
    const int nLength = static_cast<int>(nTaken);
    const int nSent = to.SendNow(pBuffer, nLength);
    if (nSent < 0) {
        EndForward(EForward::Failed, -nSent);
        return EPiece::Reported;
    }
    if (nSent < nLength) {
        to.Hold(pBuffer + nSent, nLength - nSent);
        return EPiece::Held;
    }
    return EPiece::Whole;
}

// The Forward's report goes to the source's handler; its piece, if any is
// left, is dropped with it.
void CEventSocket::CState::EndForward(EForward eWhat, int nError) {
    CState& to = *m_pForwardTo;
    m_eInput = EInput::None;
    m_pForwardTo = nullptr;
    to.m_eOutput = EOutput::None;
    to.m_pForwardFrom = nullptr;
    to.DropHeld();
    m_Owner.Handler().OnForwarded(m_Owner, eWhat, nError);
}

void CEventSocket::CState::RunOutput() {
    if (m_bOutputEnded) {
        m_bOutputEnded = false;
        EndOutput(m_nOutputError);
        return;
    }
    if (!m_bWritable) {
        return;
    }
    switch (m_eOutput) {
        case EOutput::Send:
            FinishSend();
            break;
        case EOutput::Connect:
            FinishConnect();
            break;
        case EOutput::ForwardIn:
            if (HoldsBytes()) {
                HandOnPiece();
            }
            break;
        case EOutput::None:
            break;
    }
}

void CEventSocket::CState::FinishSend() {
    const int nSent = SendNow(m_pHeld.get() + m_nHeldOffset, m_nHeldLength - m_nHeldOffset);
    if (nSent < 0) {
        DropHeld();
        EndOutput(-nSent);
        return;
    }
    m_nHeldOffset += nSent;
    if (m_nHeldOffset == m_nHeldLength) {
        DropHeld();
        EndOutput(0);
    }
}

// epoll reports what a socket shows when it hands the batch over, and a
// socket still connecting shows nothing: an edge after StartConnect is the
// connect's end. Writability alone is a connection; only an error or a
// hang-up needs SO_ERROR to tell.
void CEventSocket::CState::FinishConnect() {
    int nError = 0;
    socklen_t nLength = sizeof nError;
    if (m_bHungUp && getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) {
        nError = errno;
    }
    EndOutput(nError);
}

// On the destination: hands on what it can of a piece just spliced into
// its pipe; the source reports.
CEventSocket::CState::EPiece CEventSocket::CState::HandOnFirst() {
    try {
        if (m_pPipe->Drain(m_hSocket) > 0) {
            m_bWritable = false;  // Drain stops only when the system would block
            return EPiece::Held;
        }
    } catch (const CWSocketException& e) {
        m_pForwardFrom->EndForward(EForward::Failed, e.m_nErrorCode);
        return EPiece::Reported;
    }
    return EPiece::Whole;
}

// On the destination: hands on what of the source's piece it takes now.
void CEventSocket::CState::HandOnPiece() {
    const int nBefore = Held();
    int nError = 0;
    if (m_pPipe != nullptr) {
        try {
            if (m_pPipe->Drain(m_hSocket) > 0) {
                m_bWritable = false;  // Drain stops only when the system would block
            }
        } catch (const CWSocketException& e) {
            nError = e.m_nErrorCode;
        }
    } else {
        const int nSent = SendNow(m_pHeld.get() + m_nHeldOffset, m_nHeldLength - m_nHeldOffset);
        if (nSent < 0) {
            nError = -nSent;
        } else {
            m_nHeldOffset += nSent;
        }
    }
    if (nError != 0) {
        m_pForwardFrom->EndForward(EForward::Failed, nError);
        return;
    }
    ReportHandOn(nBefore);
}

// Delivered once nothing is held; Held after each hand-on that left some,
// the first one included (nBefore -1).
void CEventSocket::CState::ReportHandOn(int nBefore) {
    const int nLeft = Held();
    CState& from = *m_pForwardFrom;
    if (nLeft == 0) {
        from.EndForward(EForward::Delivered, 0);
    } else if (nLeft != nBefore) {
        from.m_Owner.Handler().OnForwarded(from.m_Owner, EForward::Held, 0);
    }
}

// An operation that ends in the call that started it is reported from the
// ready list.
void CEventSocket::CState::QueueEnd(int nError) {
    m_bOutputEnded = true;
    m_nOutputError = nError;
    m_Port.m_Ready.Add(*this);
}

void CEventSocket::CState::EndOutput(int nError) {
    const EOutput eEnded = m_eOutput;
    m_eOutput = EOutput::None;
    if (eEnded == EOutput::Send) {
        m_Owner.Handler().OnSent(m_Owner, nError);
    } else {
        m_Owner.Handler().OnConnected(m_Owner, nError);
    }
}

int CEventSocket::CState::SendNow(const BYTE* pData, int nLength) {
    int nSent = 0;
    while (m_bWritable && nSent < nLength) {
        // A peer that has gone must give an error, not a signal.
        const ssize_t n =
            send(m_hSocket, pData + nSent, static_cast<size_t>(nLength - nSent), MSG_NOSIGNAL);
        if (n >= 0) {
            nSent += static_cast<int>(n);
        } else if (errno == EAGAIN) {
            m_bWritable = false;
        } else if (errno != EINTR) {
            return -errno;
        }
    }
    return nSent;
}

void CEventSocket::CState::Hold(const BYTE* pData, int nLength) {
    m_pHeld = std::make_unique_for_overwrite<BYTE[]>(static_cast<size_t>(nLength));
    std::memcpy(m_pHeld.get(), pData, static_cast<size_t>(nLength));
    m_nHeldOffset = 0;
    m_nHeldLength = nLength;
}

void CEventSocket::CState::DropHeld() {
    m_pHeld.reset();
    m_nHeldOffset = 0;
    m_nHeldLength = 0;
    if (m_pPipe != nullptr) {
        m_Port.m_Pipes.Give(std::move(m_pPipe), m_nPipeCapacity);
    }
}

// Datagrams and connections: each is taken whole, so only a take that would
// block says the socket is drained.
void CEventSocket::CState::StartReceiveFrom(int nMost) {
    m_eInput = EInput::ReceiveFrom;
    m_nInputMost = nMost;
    Poke();
}

void CEventSocket::CState::StartAccept() {
    m_eInput = EInput::Accept;
    Poke();
}

bool CEventSocket::CState::TakesOneAtATime() const {
    return m_eInput == EInput::ReceiveFrom || m_eInput == EInput::Accept;
}

// While the handler asks for the next at once, the next is taken in the
// same turn, up to INTAKES_PER_TURN; then the record waits for the next
// round, behind the other sockets.
void CEventSocket::CState::RunIntake() {
    for (int i = 0; i < INTAKES_PER_TURN; ++i) {
        const bool bTaken = m_eInput == EInput::ReceiveFrom ? ReceiveOneFrom() : AcceptOne();
        if (!bTaken || m_hSocket == INVALID_SOCKET || !m_bReadable || !TakesOneAtATime()) {
            return;
        }
    }
    Poke();
}

// MSG_TRUNC gives a longer datagram's whole length, which tells that it was
// cut.
bool CEventSocket::CState::ReceiveOneFrom() {
    const int nMost = std::min(m_nInputMost, CEventPort::CState::SCRATCH_SIZE);
    BYTE* const pBuffer = m_Port.m_pScratch.get();
    sockaddr_storage from{};
    socklen_t nFromLength = sizeof from;
    const ssize_t nReceived = recvfrom(m_hSocket, pBuffer, static_cast<size_t>(nMost), MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &nFromLength);
    int nError = 0;
    if (nReceived < 0) {
        nError = errno;
        if (nError == EAGAIN) {
            m_bReadable = false;
            return false;
        }
        if (nError == EINTR) {
            Poke();
            return false;
        }
    } else if (nReceived > nMost) {
        nError = WSAEMSGSIZE;
    }
    m_eInput = EInput::None;
    const int nLength = nError == 0 ? static_cast<int>(nReceived) : 0;
    m_Owner.Handler().OnReceivedFrom(m_Owner, pBuffer, nLength, reinterpret_cast<sockaddr*>(&from),
                                     static_cast<int>(nFromLength), nError);
    return true;
}

// A datagram socket takes a datagram whole or not at all.
bool CEventSocket::CState::SendToNow(const BYTE* pData, int nLength, const sockaddr* pTo,
                                     int nToLength) {
    if (CWSocket::IsUnspecifiedNetwork(pTo, nToLength)) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return false;
    }
    for (;;) {
        if (sendto(m_hSocket, pData, static_cast<size_t>(nLength), MSG_NOSIGNAL, pTo,
                   static_cast<socklen_t>(nToLength)) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            WSASetLastError(errno);
            return false;
        }
    }
}

// A connection reset before it was taken leaves nothing to report; the
// accepted socket blocks, as CWSocket::Accept gives it, but from a shared
// listener, whose connections go to an event port at once.
bool CEventSocket::CState::AcceptOne() {
    sockaddr_storage from{};
    socklen_t nFromLength = sizeof from;
    const int nFlags = SOCK_CLOEXEC | (m_bShared ? SOCK_NONBLOCK : 0);
    const SOCKET hAccepted =
        accept4(m_hSocket, reinterpret_cast<sockaddr*>(&from), &nFromLength, nFlags);
    int nError = 0;
    if (hAccepted == INVALID_SOCKET) {
        nError = errno;
        if (nError == EAGAIN) {
            m_bReadable = false;
            return false;
        }
        if (nError == EINTR || nError == ECONNABORTED) {
            Poke();
            return false;
        }
    }
    m_eInput = EInput::None;
    if (m_bShared) {
        m_bReadable = false;
    }
    m_Owner.Handler().OnAccepted(m_Owner, hAccepted, reinterpret_cast<sockaddr*>(&from),
                                 static_cast<int>(nFromLength), nError);
    return true;
}

// Nothing is taken from the socket once a receive is cancelled: what has
// arrived stays for the next operation.
void CEventSocket::CState::CancelReceive() {
    if (m_eInput != EInput::Receive) {
        return;
    }
    m_eInput = EInput::None;
    m_bReceiveCancelled = true;
    m_Port.m_Ready.Add(*this);
}

void CEventSocket::CState::ReportCancelledReceive() {
    m_bReceiveCancelled = false;
    m_Owner.Handler().OnReceived(m_Owner, nullptr, 0, WSA_OPERATION_ABORTED);
}
