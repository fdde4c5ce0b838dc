#include "socks/bind/CBindRequest.h"

#include "net/socket/CWSocketException.h"

CBindRequest::CBindRequest(CSocksSocket& client, HANDLE hAcceptEvent, HANDLE hStopEvent,
                           const CDestinationFilter& filter)
    : m_Client(client), m_hAcceptEvent(hAcceptEvent), m_hStopEvent(hStopEvent), m_Port(filter) {}

void CBindRequest::Open(const std::string& sBindAddress, bool bIPv4Only) {
    m_Port.Open(m_Client.GetHandle(), sBindAddress, bIPv4Only);
    if (WSAEventSelect(m_Port.Listener().GetHandle(), m_hAcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
        ThrowSocketError(0);
    }
}

// A stop wins over everything else, and the client's close over a
// connection that came at the same time.
CBindRequest::EWait CBindRequest::WaitForPeer(CSocksSocket& peer, const CDeadline& deadline) {
    const HANDLE handles[3] = {m_hStopEvent, m_Client.SocketEvent(), m_hAcceptEvent};
    EWait eResult = EWait::Failed;
    for (;;) {
        switch (WaitForMultipleObjects(3, handles, FALSE, deadline.Remaining())) {
            case WAIT_OBJECT_0:
                return EWait::Stopped;
            case WAIT_OBJECT_0 + 1:
                if (!IsClientStillThere()) {
                    return EWait::ClientClosed;
                }
                break;
            case WAIT_OBJECT_0 + 2:
                if (AcceptOne(peer, eResult)) {
                    return eResult;
                }
                break;
            case WAIT_TIMEOUT:
                return EWait::TimedOut;
            default:
                return EWait::Failed;
        }
    }
}

bool CBindRequest::IsClientStillThere() {
    if (!m_Client.GatherNetworkEvents() || m_Client.HasNetworkEvents(FD_CLOSE)) {
        return false;
    }
    return !m_Client.HasNetworkEvents(FD_READ) || m_Client.KeepArrivingData(CLIENT_BYTES_KEPT);
}

bool CBindRequest::AcceptOne(CSocksSocket& peer, EWait& eResult) {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(m_Port.Listener().GetHandle(), m_hAcceptEvent, &events) ==
        SOCKET_ERROR) {
        eResult = EWait::Failed;
        return true;
    }
    if ((events.lNetworkEvents & FD_ACCEPT) == 0) {
        return false;  // a signal left from the event's earlier use
    }
    m_PeerAddress = sockaddr_in6{};
    int nLength = sizeof m_PeerAddress;
    try {
        m_Port.Listener().Accept(peer, reinterpret_cast<sockaddr*>(&m_PeerAddress), &nLength);
    } catch (const CWSocketException& e) {
        // A connection reset before it was taken leaves nothing to accept.
        eResult = EWait::Failed;
        return e.m_nErrorCode != WSAEWOULDBLOCK;
    }
    if (!m_Port.IsExpected(m_PeerAddress)) {
        peer.Close();
        eResult = EWait::Stranger;
        return true;
    }
    m_Port.Listener().Close();
    eResult = EWait::Taken;
    return true;
}
