// One connection to the metrics page, served on the metrics server's port:
// the request's head is read, the answer sent, the sending side shut and
// what the client still sends drained until it closes. The whole exchange
// ends within the read time-out, whatever the client does, so that no
// client can hold the endpoint. Owned by the metrics server, used on its
// port's thread only.
#pragma once

#include <functional>
#include <string>

#include "net/event/CEventSocket.h"
#include "net/event/CEventTimer.h"
#include "net/event/IEventHandler.h"
#include "server/CMetricsRequest.h"

class CMetricsConnection : public IEventHandler {
  public:
    using CPageSource = std::function<std::string()>;
    using COnEnded = std::function<void(CMetricsConnection&)>;

    CMetricsConnection(CEventPort& port, const CPageSource& page, COnEnded onEnded);
    CMetricsConnection(const CMetricsConnection&) = delete;
    CMetricsConnection& operator=(const CMetricsConnection&) = delete;

    // Takes the accepted socket; the exchange must end within dwTimeout ms.
    void Start(SOCKET hSocket, DWORD dwTimeout);
    // Closes the connection at once.
    void End();

    void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) override;
    void OnSent(CEventSocket& socket, int nError) override;
    void OnConnected(CEventSocket&, int) override {}
    void OnForwarded(CEventSocket&, EForward, int) override {}

  private:
    static constexpr int RECEIVE_SIZE = 2048;

    void Answer(CMetricsRequest::EVerdict eVerdict);

    const CPageSource& m_Page;
    COnEnded m_OnEnded;
    CEventSocket m_Socket;
    CEventTimer m_Timer;
    CMetricsRequest m_Request;
    std::string m_sResponse;
    bool m_bAnswered = false;
    bool m_bEnded = false;
};
