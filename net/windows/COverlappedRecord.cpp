#include "net/windows/COverlappedRecord.h"

#include <algorithm>

namespace {

// The codes a completion may carry as the system's general errors, in the
// words of a socket call.
int ToSocketError(int nError) {
    switch (nError) {
        case ERROR_CONNECTION_REFUSED:
        case ERROR_PORT_UNREACHABLE:
            return WSAECONNREFUSED;
        case ERROR_NETNAME_DELETED:
            return WSAECONNRESET;
        case ERROR_CONNECTION_ABORTED:
            return WSAECONNABORTED;
        case ERROR_NETWORK_UNREACHABLE:
            return WSAENETUNREACH;
        case ERROR_HOST_UNREACHABLE:
            return WSAEHOSTUNREACH;
        case ERROR_SEM_TIMEOUT:
            return WSAETIMEDOUT;
        default:
            return nError;
    }
}

}  // namespace

COverlappedRecord::COverlappedRecord(EKind eKind, IOverlappedOwner& owner, int nSize)
    : m_eKind(eKind), m_pOwner(&owner), m_nSize(std::max(nSize, 0)) {
    if (m_nSize > 0) {
        m_pBuffer = std::make_unique_for_overwrite<BYTE[]>(m_nSize);
    }
}

COverlappedRecord::~COverlappedRecord() {
    if (m_hAccepted != INVALID_SOCKET) {
        closesocket(m_hAccepted);
    }
}

SOCKET COverlappedRecord::TakeAccepted() {
    const SOCKET hAccepted = m_hAccepted;
    m_hAccepted = INVALID_SOCKET;
    return hAccepted;
}

OVERLAPPED* COverlappedRecord::Begin(SOCKET hSocket) {
    m_Overlapped = OVERLAPPED{};
    m_hSocket = hSocket;
    m_bConcluded = false;
    return &m_Overlapped;
}

WSABUF COverlappedRecord::Whole() {
    return WSABUF{static_cast<ULONG>(m_nSize), reinterpret_cast<char*>(m_pBuffer.get())};
}

WSABUF COverlappedRecord::Rest() {
    return WSABUF{static_cast<ULONG>(m_nLength - m_nDone),
                  reinterpret_cast<char*>(m_pBuffer.get() + m_nDone)};
}

void COverlappedRecord::Load(const BYTE* pData, int nLength) {
    std::copy(pData, pData + nLength, m_pBuffer.get());
    m_nDone = 0;
    m_nLength = nLength;
}

void COverlappedRecord::HandOn(int nLength) {
    m_nDone = 0;
    m_nLength = nLength;
    m_bHandingOn = true;
}

void COverlappedRecord::HandOnCopy(const BYTE* pData, int nLength) {
    if (m_nSize < nLength) {
        m_pBuffer = std::make_unique_for_overwrite<BYTE[]>(static_cast<size_t>(nLength));
        m_nSize = nLength;
    }
    std::copy(pData, pData + nLength, m_pBuffer.get());
    HandOn(nLength);
}

bool COverlappedRecord::Advance(DWORD dwBytes) {
    m_nDone = std::min(m_nLength, m_nDone + static_cast<int>(dwBytes));
    return m_nDone < m_nLength;
}

void COverlappedRecord::Conclude(int nResult) {
    m_bConcluded = true;
    m_nConcluded = nResult;
}

int COverlappedRecord::Result() {
    if (m_bConcluded) {
        return m_nConcluded;
    }
    DWORD dwBytes = 0;
    DWORD dwFlags = 0;
    // The socket is still open: a record's owner closes it only after
    // disowning the record.
    if (WSAGetOverlappedResult(m_hSocket, &m_Overlapped, &dwBytes, FALSE, &dwFlags)) {
        return 0;
    }
    return ToSocketError(WSAGetLastError());
}
