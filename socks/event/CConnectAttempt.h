// One attempt of an event thread's connect to one address of the
// destination: the socket it connects and its time-out. Closing it (or
// destroying it) ends both unreported. Owned by the connection that walks
// the addresses, on its event thread.
#pragma once

#include <functional>
#include <memory>

#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"

class CConnectAttempt {
  public:
    // The socket reports to handler; onTimeout runs, with this attempt, when
    // dwTimeout passes first (INFINITE: no time-out of its own).
    CConnectAttempt(CEventPort& port, IEventHandler& handler,
                    std::function<void(CConnectAttempt&)> onTimeout);

    // Takes hSocket, made by CWSocket::CreateNonBlocking, and starts its
    // connect to pAddress; false, with
    // WSAGetLastError, when the port does not take the socket.
    bool Start(SOCKET hSocket, const sockaddr* pAddress, int nLength, DWORD dwTimeout);
    bool Owns(const CEventSocket& socket) const { return m_pSocket.get() == &socket; }
    // The address given to Start.
    const sockaddr_in6& Address() const { return m_Address; }
    // The connected socket, for the relay; the time-out ends.
    std::unique_ptr<CEventSocket> TakeSocket();

  private:
    std::unique_ptr<CEventSocket> m_pSocket;
    sockaddr_in6 m_Address{};
    CEventTimer m_Timer;
};
