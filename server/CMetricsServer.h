// The metrics page's own server, beside the SOCKS listener and never on a
// worker: a thread that accepts on MetricsAddress and hands each connection
// to a second thread, whose event port serves it (CMetricsConnection). At
// most MAX_CONNECTIONS are served at once: one more ends the oldest, so that
// clients that hold theirs open cannot keep a scrape out.
//
// Owned by the SOCKS listener thread, which starts and stops it; the page
// is made on the port's thread from counters any thread moves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/socket/CWSocket.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWinThread.h"
#include "socks/metrics/CMetricsPage.h"

class CLineOutput;
class CMetricsConnection;
class CThreadPoolServer;
struct CSocksServerSettings;

class CMetricsServer {
  public:
    static constexpr size_t MAX_CONNECTIONS = 16;

    // Everything given outlives the server.
    CMetricsServer(const CSocksServerSettings& settings, const CLineOutput& output,
                   CThreadPoolServer& pool);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // Listens and starts both threads; false with the last error, and
    // sError saying what failed.
    bool Start(std::string& sError);
    // Ends every connection and both threads; then returns.
    void Stop();

    // Splits "host:port" or "[IPv6]:port" (port 1 to 65535); false when
    // sAddress is neither.
    static bool SplitAddress(const std::string& sAddress, std::string& sHost, uint16_t& nPort);

  private:
    static UINT AcceptThreadEntry(void* pParam);
    static UINT PortThreadEntry(void* pParam);
    bool Listen(std::string& sError);
    bool StartThread(AFX_THREADPROC pfnEntry, std::unique_ptr<CWinThread>& pThread);
    void AcceptConnections();
    void AcceptOne();
    void RunPort();
    // On the port's thread.
    void Begin(SOCKET hSocket);
    void EndAll();
    void OnEnded(CMetricsConnection& connection);
    std::string MakePage() const;

    const CSocksServerSettings& m_Settings;
    const CLineOutput& m_Output;
    CThreadPoolServer& m_Pool;
    const uint64_t m_nStartTime;
    CWSocket m_Listener;
    CEvent m_StopEvent;
    CEvent m_AcceptEvent;
    CEventPort m_Port;
    std::unique_ptr<CWinThread> m_pAcceptThread;
    std::unique_ptr<CWinThread> m_pPortThread;
    // The port thread's own from here on.
    const std::function<std::string()> m_Page;
    std::vector<std::unique_ptr<CMetricsConnection>> m_Connections;  // the oldest first
    std::vector<std::unique_ptr<CMetricsConnection>> m_Ended;
    bool m_bStopping = false;
};
