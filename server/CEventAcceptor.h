// An event thread's share of the listening socket: it accepts the
// connections that wake its port, has the listener's admission take each,
// and hands those admitted to its thread. While accepts fail (descriptors
// used up, say) it pauses between tries, as the listener does, without
// holding up the thread. Owned and used by the event thread; the listening
// socket stays the listener's, which closes it only after the thread ended.
#pragma once

#include <functional>
#include <memory>

#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "net/event/IEventHandler.h"

class CSocksClientConnection;
class IClientIntake;

class CEventAcceptor final : public IEventHandler {
  public:
    using TServe = std::function<void(std::unique_ptr<CSocksClientConnection>)>;

    CEventAcceptor(CEventPort& port, IClientIntake& intake, TServe serve);
    ~CEventAcceptor() override;
    CEventAcceptor(const CEventAcceptor&) = delete;
    CEventAcceptor& operator=(const CEventAcceptor&) = delete;

    // Takes connections from hListener from now on.
    void Start(SOCKET hListener);

    void OnAccepted(CEventSocket& socket, SOCKET hAccepted, const sockaddr* pFrom, int nFromLength,
                    int nError) override;
    void OnReceived(CEventSocket&, const BYTE*, int, int) override {}
    void OnSent(CEventSocket&, int) override {}
    void OnConnected(CEventSocket&, int) override {}
    void OnForwarded(CEventSocket&, EForward, int) override {}

  private:
    void Attach();
    void Failed(int nError);

    IClientIntake& m_Intake;
    const TServe m_Serve;
    CEventSocket m_Listener;
    CEventTimer m_RetryTimer;
    SOCKET m_hListener = INVALID_SOCKET;
    DWORD m_dwRetryDelay = 0;
};
