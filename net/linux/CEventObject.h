// An event, optionally tied to one socket by event selection. A tied event is
// signalled by the socket's selected notifications as well as by SetEvent;
// the notifications are found by polling the socket in the wait itself.
#pragma once

#include "net/Platform.h"
#include "net/linux/CKernelObject.h"
#include "net/linux/CObjectLock.h"

class CEventObject : public CKernelObject {
  public:
    CEventObject(bool bManualReset, bool bInitialState);

    void Set();
    void Reset();

    EState TryAcquire(const pollfd* pFd, bool bConsume) override;
    bool AddWaiter(SWaitNode* pNode, pollfd* pFd) override;
    void RemoveWaiter(SWaitNode* pNode, bool bAcquired) override;
    void GetPollEntry(pollfd* pFd) override;
    bool IsEvent() const override { return true; }

    // Event selection; a socket of INVALID_SOCKET or no events unties it.
    void Select(SOCKET s, long lNetworkEvents);
    SOCKET GetSelectedSocket();
    void Reenable(long lNetworkEvents);
    // Returns the notifications recorded since the last call and clears
    // them; false when the event is not tied to s.
    bool TakeNetworkEvents(SOCKET s, WSANETWORKEVENTS* pEvents);

  private:
    short SocketPollEvents() const;
    void FillPollEntry(pollfd* pFd) const;
    long DetectNetworkEvents(short revents);
    long DetectConnect(short revents);
    long DetectDatagram(short revents);
    void SetSignalled();
    void ClearSignalled();

    CObjectLock m_Mutex;
    const bool m_bManualReset;
    bool m_bSignalled;
    CWaiterList m_Waiters;

    SOCKET m_Socket = INVALID_SOCKET;
    long m_lSelected = 0;
    bool m_bDatagram = false;
    bool m_bReadEnabled = true;
    bool m_bWriteEnabled = true;
    bool m_bCloseReported = false;
    bool m_bConnectReported = false;
    long m_lRecorded = 0;
    int m_nCloseError = 0;
    int m_nConnectError = 0;
};
