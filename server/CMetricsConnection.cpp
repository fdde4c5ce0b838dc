#include "server/CMetricsConnection.h"

#include <string_view>
#include <utility>

CMetricsConnection::CMetricsConnection(CEventPort& port, const CPageSource& page, COnEnded onEnded)
    : m_Page(page),
      m_OnEnded(std::move(onEnded)),
      m_Socket(port, *this),
      m_Timer(port, [this] { End(); }) {}

void CMetricsConnection::Start(SOCKET hSocket, DWORD dwTimeout) {
    // The listener's accept event selection would otherwise come with the
    // socket on some systems.
    WSAEventSelect(hSocket, nullptr, 0);
    if (!m_Socket.Attach(hSocket)) {
        End();
        return;
    }
    m_Timer.Start(dwTimeout);
    m_Socket.Receive(RECEIVE_SIZE);
}

void CMetricsConnection::End() {
    if (m_bEnded) {
        return;
    }
    m_bEnded = true;
    m_Timer.Cancel();
    m_Socket.Close();
    m_OnEnded(*this);
}

// Before the answer the bytes are the request's; after it they are drained.
void CMetricsConnection::OnReceived(CEventSocket& /*socket*/, const BYTE* pData, int nLength,
                                    int nError) {
    if (nError != 0 || nLength == 0) {
        End();
        return;
    }
    if (!m_bAnswered) {
        const auto eVerdict = m_Request.Add(
            std::string_view(reinterpret_cast<const char*>(pData), static_cast<size_t>(nLength)));
        if (eVerdict != CMetricsRequest::EVerdict::Incomplete) {
            Answer(eVerdict);
            return;
        }
    }
    m_Socket.Receive(RECEIVE_SIZE);
}

void CMetricsConnection::Answer(CMetricsRequest::EVerdict eVerdict) {
    m_bAnswered = true;
    const bool bPage = eVerdict == CMetricsRequest::EVerdict::Metrics;
    m_sResponse = CMetricsRequest::Response(eVerdict, bPage ? m_Page() : std::string());
    m_Socket.Send(reinterpret_cast<const BYTE*>(m_sResponse.data()),
                  static_cast<int>(m_sResponse.size()));
}

// Closing with the client's bytes unread would reset the connection and
// could lose the answer on its way, so the client closes first.
void CMetricsConnection::OnSent(CEventSocket& /*socket*/, int nError) {
    if (nError != 0 || !m_Socket.Shutdown()) {
        End();
        return;
    }
    m_Socket.Receive(RECEIVE_SIZE);
}
