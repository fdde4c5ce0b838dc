#include "server/CEventAcceptor.h"

#include <utility>

#include "server/IClientIntake.h"
#include "socks/session/CSocksClientConnection.h"

CEventAcceptor::CEventAcceptor(CEventPort& port, IClientIntake& intake, TServe serve)
    : m_Intake(intake),
      m_Serve(std::move(serve)),
      m_Listener(port, *this),
      m_RetryTimer(port, [this] { Attach(); }) {}

// The listener's socket is not this one's to close.
CEventAcceptor::~CEventAcceptor() {
    m_Listener.Detach();
}

void CEventAcceptor::Start(SOCKET hListener) {
    m_hListener = hListener;
    Attach();
}

// Also each try after a failure.
void CEventAcceptor::Attach() {
    if (m_Listener.GetHandle() == INVALID_SOCKET && !m_Listener.AttachShared(m_hListener)) {
        Failed(WSAGetLastError());
        return;
    }
    m_Listener.Accept();
}

void CEventAcceptor::OnAccepted(CEventSocket&, SOCKET hAccepted, const sockaddr* pFrom,
                                int nFromLength, int nError) {
    if (hAccepted == INVALID_SOCKET) {
        Failed(nError);
        return;
    }
    m_dwRetryDelay = 0;
    if (std::unique_ptr<CSocksClientConnection> pConnection =
            m_Intake.Admit(hAccepted, pFrom, nFromLength)) {
        m_Serve(std::move(pConnection));
    }
    m_Listener.Accept();
}

// The port stops waiting for the listener while it pauses: the connections
// still waiting would wake it on every round.
void CEventAcceptor::Failed(int nError) {
    m_Listener.Detach();
    m_Intake.ReportAcceptFailure(nError);
    m_dwRetryDelay = IClientIntake::NextAcceptRetryDelay(m_dwRetryDelay);
    m_RetryTimer.Start(m_dwRetryDelay);
}
