#include "socks/event/CConnectAttempt.h"

#include <utility>

#include "net/socket/CWSocket.h"

CConnectAttempt::CConnectAttempt(CEventPort& port, IEventHandler& handler,
                                 std::function<void(CConnectAttempt&)> onTimeout)
    : m_pSocket(std::make_unique<CEventSocket>(port, handler)),
      m_Timer(port, [this, onTimeout = std::move(onTimeout)] { onTimeout(*this); }) {}

bool CConnectAttempt::Start(SOCKET hSocket, const sockaddr* pAddress, int nLength,
                            DWORD dwTimeout) {
    if (!m_pSocket->AttachNonBlocking(hSocket)) {
        return false;
    }
    m_Address = CWSocket::CopyOf(pAddress, nLength);
    m_Timer.Start(dwTimeout);
    m_pSocket->Connect(pAddress, nLength);
    return true;
}

std::unique_ptr<CEventSocket> CConnectAttempt::TakeSocket() {
    m_Timer.Cancel();
    return std::move(m_pSocket);
}
