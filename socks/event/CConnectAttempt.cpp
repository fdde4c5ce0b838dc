#include "socks/event/CConnectAttempt.h"

#include <algorithm>
#include <cstring>
#include <utility>

CConnectAttempt::CConnectAttempt(CEventPort& port, IEventHandler& handler,
                                 std::function<void(CConnectAttempt&)> onTimeout)
    : m_pSocket(std::make_unique<CEventSocket>(port, handler)),
      m_Timer(port, [this, onTimeout = std::move(onTimeout)] { onTimeout(*this); }) {}

bool CConnectAttempt::Start(SOCKET hSocket, const sockaddr* pAddress, int nLength,
                            DWORD dwTimeout) {
    if (!m_pSocket->AttachNonBlocking(hSocket)) {
        return false;
    }
    std::memcpy(&m_Address, pAddress,
                std::min(static_cast<size_t>(std::max(nLength, 0)), sizeof m_Address));
    m_Timer.Start(dwTimeout);
    m_pSocket->Connect(pAddress, nLength);
    return true;
}

std::unique_ptr<CEventSocket> CConnectAttempt::TakeSocket() {
    m_Timer.Cancel();
    return std::move(m_pSocket);
}
