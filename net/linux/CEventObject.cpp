#include "net/linux/CEventObject.h"

#include <sys/ioctl.h>

#include <mutex>

CEventObject::CEventObject(bool bManualReset, bool bInitialState)
    : m_bManualReset(bManualReset), m_bSignalled(false) {
    if (bInitialState) {
        SetSignalled();
    }
}

void CEventObject::Set() {
    std::lock_guard lock(m_Mutex);
    SetSignalled();
}

void CEventObject::Reset() {
    std::lock_guard lock(m_Mutex);
    ClearSignalled();
}

void CEventObject::SetSignalled() {
    if (!m_bSignalled) {
        m_bSignalled = true;
        if (m_bManualReset) {
            m_Waiters.WakeAll();
        } else {
            m_Waiters.WakeOne();
        }
    }
}

bool CEventObject::AddWaiter(SWaitNode* pNode, pollfd* pFd) {
    std::lock_guard lock(m_Mutex);
    m_Waiters.Add(pNode);
    FillPollEntry(pFd);
    return m_bSignalled;
}

void CEventObject::GetPollEntry(pollfd* pFd) {
    std::lock_guard lock(m_Mutex);
    FillPollEntry(pFd);
}

void CEventObject::FillPollEntry(pollfd* pFd) const {
    const short events = SocketPollEvents();
    *pFd = {events != 0 ? m_Socket : -1, events, 0};
}

void CEventObject::RemoveWaiter(SWaitNode* pNode, bool bAcquired) {
    std::lock_guard lock(m_Mutex);
    if (!m_Waiters.Remove(pNode) && !bAcquired && m_bSignalled) {
        m_Waiters.WakeOne();
    }
}

void CEventObject::ClearSignalled() {
    m_bSignalled = false;
}

// Only what may be reported is polled: once FD_READ or FD_ACCEPT has been
// reported the socket is left alone until the next receive or accept, once
// FD_WRITE has been reported until a send would block, and after FD_CLOSE
// its reading side is never polled again, so a closed peer cannot make a
// wait return over and over. A closed peer may still take data (it may have
// shut down only its sending side), so FD_WRITE outlives FD_CLOSE.
short CEventObject::SocketPollEvents() const {
    if (m_Socket == INVALID_SOCKET) {
        return 0;
    }
    short events = 0;
    if ((m_lSelected & FD_CONNECT) && !m_bConnectReported) {
        events |= POLLOUT;
    }
    if (m_bDatagram) {
        if ((m_lSelected & FD_READ) && m_bReadEnabled) {
            events |= POLLIN;  // no close to look for
        }
    } else if (m_bReadEnabled && !m_bCloseReported) {
        if (m_lSelected & FD_ACCEPT) {
            events |= POLLIN;
        }
        if (m_lSelected & FD_READ) {
            events |= POLLIN | POLLRDHUP;
        } else if (m_lSelected & FD_CLOSE) {
            events |= POLLRDHUP;
        }
    }
    if ((m_lSelected & FD_WRITE) && m_bWriteEnabled) {
        events |= POLLOUT;
    }
    return events;
}

long CEventObject::DetectNetworkEvents(short revents) {
    if (revents & POLLNVAL) {
        // Closed behind the selection's back: report it once, then stop polling.
        const bool bReport = !m_bCloseReported && (m_lSelected & FD_CLOSE);
        m_bCloseReported = true;
        m_bWriteEnabled = false;
        return bReport ? FD_CLOSE : 0;
    }
    long events = DetectConnect(revents);
    if (events != 0 && m_nConnectError != 0) {
        return events;  // a socket that never connected reports nothing else
    }
    if ((m_lSelected & FD_WRITE) && m_bWriteEnabled && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        m_bWriteEnabled = false;
        events |= FD_WRITE;
    }
    if (m_bDatagram) {
        return events | DetectDatagram(revents);
    }
    if (!m_bReadEnabled || m_bCloseReported) {
        return events;
    }
    if ((m_lSelected & FD_ACCEPT) && (revents & (POLLIN | POLLERR))) {
        m_bReadEnabled = false;
        return events | FD_ACCEPT;
    }
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        // The peer has closed: data that came before the close goes first.
        int nPending = 0;
        ioctl(m_Socket, FIONREAD, &nPending);
        if (nPending > 0 && (m_lSelected & FD_READ)) {
            m_bReadEnabled = false;
            return events | FD_READ;
        }
        m_bCloseReported = true;
        if (m_lSelected & FD_CLOSE) {
            int nError = 0;
            socklen_t nLength = sizeof(nError);
            if (revents & POLLERR) {
                getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &nError, &nLength);
            }
            m_nCloseError = nError;
            events |= FD_CLOSE;
        }
        return events;
    }
    if ((m_lSelected & FD_READ) && (revents & POLLIN)) {
        m_bReadEnabled = false;
        events |= FD_READ;
    }
    return events;
}

// A datagram socket has no close: an error it holds is taken by the next
// receive, as a datagram would be.
long CEventObject::DetectDatagram(short revents) {
    if ((m_lSelected & FD_READ) && m_bReadEnabled && (revents & (POLLIN | POLLERR))) {
        m_bReadEnabled = false;
        return FD_READ;
    }
    return 0;
}

// A connect in progress has ended once the socket is writable or has failed;
// SO_ERROR holds its result.
long CEventObject::DetectConnect(short revents) {
    if (!(m_lSelected & FD_CONNECT) || m_bConnectReported ||
        !(revents & (POLLOUT | POLLERR | POLLHUP))) {
        return 0;
    }
    m_bConnectReported = true;
    int nError = 0;
    socklen_t nLength = sizeof(nError);
    getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &nError, &nLength);
    m_nConnectError = nError;
    if (nError != 0) {
        m_bCloseReported = true;
        m_bWriteEnabled = false;
    }
    return FD_CONNECT;
}

CKernelObject::EState CEventObject::TryAcquire(const pollfd* pFd, bool bConsume) {
    std::lock_guard lock(m_Mutex);
    if (pFd != nullptr && pFd->fd >= 0 && pFd->revents != 0) {
        const long events = DetectNetworkEvents(pFd->revents);
        m_lRecorded |= events;
        if (events != 0 && (m_bManualReset || !bConsume)) {
            SetSignalled();
        } else if (events != 0) {
            return EState::Signalled;
        }
    }
    if (m_bSignalled) {
        if (bConsume && !m_bManualReset) {
            ClearSignalled();
        }
        return EState::Signalled;
    }
    if (pFd == nullptr && SocketPollEvents() != 0) {
        return EState::Unknown;
    }
    return EState::NotSignalled;
}

void CEventObject::Select(SOCKET s, long lNetworkEvents) {
    std::lock_guard lock(m_Mutex);
    m_Socket = lNetworkEvents != 0 ? s : INVALID_SOCKET;
    m_lSelected = m_Socket != INVALID_SOCKET ? lNetworkEvents : 0;
    // Only a stream socket asks for a close, a connect or an accept; the
    // others are asked the system, which costs a call per selection.
    int nType = 0;
    socklen_t nLength = sizeof(nType);
    m_bDatagram =
        m_Socket != INVALID_SOCKET && (lNetworkEvents & (FD_CLOSE | FD_CONNECT | FD_ACCEPT)) == 0 &&
        getsockopt(m_Socket, SOL_SOCKET, SO_TYPE, &nType, &nLength) == 0 && nType == SOCK_DGRAM;
    m_bReadEnabled = true;
    m_bWriteEnabled = true;
    m_bCloseReported = false;
    m_bConnectReported = false;
    m_lRecorded = 0;
    m_nCloseError = 0;
    m_nConnectError = 0;
}

SOCKET CEventObject::GetSelectedSocket() {
    std::lock_guard lock(m_Mutex);
    return m_Socket;
}

void CEventObject::Reenable(long lNetworkEvents) {
    std::lock_guard lock(m_Mutex);
    if (lNetworkEvents & (FD_READ | FD_ACCEPT)) {
        m_bReadEnabled = true;
    }
    if (lNetworkEvents & FD_WRITE) {
        m_bWriteEnabled = true;
    }
}

bool CEventObject::TakeNetworkEvents(SOCKET s, WSANETWORKEVENTS* pEvents) {
    std::lock_guard lock(m_Mutex);
    if (s == INVALID_SOCKET || s != m_Socket) {
        return false;
    }
    if (m_lRecorded == 0) {
        // Nothing seen by a wait yet: look at the socket now.
        const short events = SocketPollEvents();
        pollfd fd{m_Socket, events, 0};
        if (events != 0 && poll(&fd, 1, 0) > 0) {
            m_lRecorded |= DetectNetworkEvents(fd.revents);
        }
    }
    *pEvents = {};
    pEvents->lNetworkEvents = m_lRecorded;
    if (m_lRecorded & FD_CLOSE) {
        pEvents->iErrorCode[FD_CLOSE_BIT] = m_nCloseError;
    }
    if (m_lRecorded & FD_CONNECT) {
        pEvents->iErrorCode[FD_CONNECT_BIT] = m_nConnectError;
    }
    m_lRecorded = 0;
    ClearSignalled();
    return true;
}
