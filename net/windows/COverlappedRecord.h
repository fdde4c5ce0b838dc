// The record of one overlapped operation on an event port's socket: the
// OVERLAPPED that the system writes its end to and the buffer it reads or
// fills. The port owns it from the start of the operation until its
// completion arrives, which may be after the socket has been closed: then the
// record has no owner and is just freed.
#pragma once

#include <memory>

#include "net/Platform.h"

class CEventSocket;
class IOverlappedOwner;

class COverlappedRecord {
  public:
    enum class EKind { Receive, Send, Connect, Forward, ReceiveFrom, SendTo, Accept };

    // A buffer of nSize bytes (none for 0).
    COverlappedRecord(EKind eKind, IOverlappedOwner& owner, int nSize);
    ~COverlappedRecord();  // closes an accepted socket not taken
    COverlappedRecord(const COverlappedRecord&) = delete;
    COverlappedRecord& operator=(const COverlappedRecord&) = delete;

    EKind Kind() const { return m_eKind; }
    IOverlappedOwner* Owner() const { return m_pOwner; }
    // The owner's socket is closed: nothing is reported.
    void Disown() { m_pOwner = nullptr; }
    // A Forward's destination; null once it is closed.
    CEventSocket* Target() const { return m_pTarget; }
    void SetTarget(CEventSocket* pTarget) { m_pTarget = pTarget; }
    // A Forward hands its piece on: the receive from its source is done.
    bool IsHandingOn() const { return m_bHandingOn; }

    // A fresh OVERLAPPED for the next call on hSocket.
    OVERLAPPED* Begin(SOCKET hSocket);
    OVERLAPPED* Overlapped() { return &m_Overlapped; }
    // The whole buffer, for a receive.
    WSABUF Whole();
    // What is still to be sent.
    WSABUF Rest();
    const BYTE* Data() const { return m_pBuffer.get(); }
    // The first nLength bytes of the buffer are to be sent.
    void Load(const BYTE* pData, int nLength);
    void HandOn(int nLength);
    // The same for nLength bytes taken elsewhere, copied into a buffer of
    // their size.
    void HandOnCopy(const BYTE* pData, int nLength);
    // dwBytes more have gone: true while some are left.
    bool Advance(DWORD dwBytes);

    // Where a ReceiveFrom's datagram came from, as the system writes it.
    sockaddr* From() { return reinterpret_cast<sockaddr*>(&m_From); }
    INT* FromLength() { return &m_nFromLength; }
    // An Accept's socket for the connection, the record's until taken.
    void SetAccepted(SOCKET hAccepted) { m_hAccepted = hAccepted; }
    SOCKET Accepted() const { return m_hAccepted; }
    SOCKET TakeAccepted();

    // The result known at the start (a failure, or a send of nothing), which
    // the port posts as the completion.
    void Conclude(int nResult);
    // 0 or the WSA code of the operation's end.
    int Result();

  private:
    OVERLAPPED m_Overlapped{};
    const EKind m_eKind;
    IOverlappedOwner* m_pOwner;
    CEventSocket* m_pTarget = nullptr;
    SOCKET m_hSocket = INVALID_SOCKET;
    std::unique_ptr<BYTE[]> m_pBuffer;
    int m_nSize;
    int m_nDone = 0;
    int m_nLength = 0;
    bool m_bHandingOn = false;
    bool m_bConcluded = false;
    int m_nConcluded = 0;
    sockaddr_storage m_From{};
    INT m_nFromLength = sizeof(sockaddr_storage);
    SOCKET m_hAccepted = INVALID_SOCKET;
};
