// The SOCKS server: a listener thread that accepts connections, turns away
// the clients the access rules refuse, and hands each other one to the next
// event thread, or without event threads to the pool of workers as a work
// request. Where event ports may share the listening socket (Linux) the
// event threads accept themselves, each admitting through the server, and
// the listener thread only waits for the stop. The server is also the error sink of the listener,
// the event threads and every worker, and writes what it receives to the program's line output.
//
// The thread that constructs the server owns it: Start, Wait and the
// destruction run there. Stop may also come from any other thread, such as
// a console control handler's. The listener thread owns the thread pool and
// the listening socket for as long as it runs. A derived class that
// overrides OnError or CreateClient stops the server in its own destructor,
// since the listener and the workers call them until they end.
#pragma once

#include <memory>
#include <string>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "net/sync/CEvent.h"
#include "net/sync/CWinThread.h"
#include "server/IClientIntake.h"
#include "socks/CSocksServerSettings.h"
#include "socks/IVarnelError.h"
#include "socks/login/CLoginGuard.h"
#include "socks/metrics/CMetrics.h"
#include "threadpool/CThreadPoolClient.h"

class CClientAddressCounter;
class CEventThreads;
class CMetricsServer;
class CLineOutput;
class CSocksClientConnection;
class CSocksSocket;
class CThreadPoolQueue;
class CThreadPoolServer;
struct CPoolStartOutcome;

class CSocksServer : public IVarnelError, private IClientIntake {
  public:
    // The output outlives the server.
    explicit CSocksServer(CLineOutput& output);
    virtual ~CSocksServer();
    CSocksServer(const CSocksServer&) = delete;
    CSocksServer& operator=(const CSocksServer&) = delete;

    // Writes the message as one line of the output.
    void OnError(const std::string& sMessage) override;
    // Blocks until the listener has ended its start-up, the workers' own
    // included. True when it now accepts; false with its error code as the
    // last error. A stop asked before Start, or while it runs, is kept: the
    // listener then stops as soon as it accepts.
    virtual bool Start(std::shared_ptr<const CSocksServerSettings> pSettings);
    // The connections accepted from now on are served with these settings;
    // those accepted before keep theirs. What the listener, its pool and
    // event threads were started with (port, sizes, queue) stays. Safe from
    // any thread.
    void UseSettings(std::shared_ptr<const CSocksServerSettings> pSettings);
    // Whether every worker's start-up hook succeeded, once Start returned true.
    bool WorkersStarted() const;
    // Asks the listener to stop and waits until it has ended. Safe from any
    // thread, any number of times, started or not.
    virtual bool Stop();
    // Blocks until the listener thread has ended; false if there is none.
    virtual bool Wait();

  protected:
    // The client of a new worker, already given the settings and this sink.
    virtual std::unique_ptr<CThreadPoolClient> CreateClient(
        const CThreadPoolClient::CWorkerSetup& setup);
    // The listener thread's body.
    virtual void ListenSocketFunction();

  private:
    // What one wake-up of the accept event came to.
    enum class EAcceptOutcome { Handled, AcceptFailed, Stopped };

    // The event threads' work that may wait for a worker.
    static constexpr int LOOKUP_QUEUE_SIZE = 4096;
    // What the process holds beside its workers: the three standard streams,
    // the main, listener, lifetime monitor and control handler threads, and
    // the listening socket.
    static constexpr DWORD HANDLES_BESIDE_WORKERS = 3 + 4 * THREAD_HANDLES + SOCKET_HANDLES;

    static UINT ListenThreadEntry(void* pParam);
    void ReapListener();
    bool StartListening(CThreadPoolServer& pool, CEventThreads& events, CSocksSocket& listenSocket,
                        std::unique_ptr<CMetricsServer>& pMetrics);
    // The metrics page's server, when MetricsAddress is set.
    bool StartMetrics(CThreadPoolServer& pool, std::unique_ptr<CMetricsServer>& pMetrics);
    bool StartEventThreads(CThreadPoolServer& pool, CEventThreads& events);
    bool StartWorkers(CThreadPoolServer& pool);
    void WarnIfDescriptorsShort();
    void ReportFailedWorker(const CPoolStartOutcome& outcome);
    bool BindAndListen(CSocksSocket& listenSocket);
    void FailStartup(DWORD dwError, const std::string& sMessage);
    static bool EventThreadsAccept(const CEventThreads& events);
    void AcceptConnections(CSocksSocket& listenSocket, CThreadPoolServer& pool,
                           CEventThreads& events, CClientAddressCounter& clients);
    EAcceptOutcome AcceptOne(CSocksSocket& listenSocket, CThreadPoolServer& pool,
                             CEventThreads& events, CClientAddressCounter& clients);
    std::unique_ptr<CSocksClientConnection> Admit(SOCKET hAccepted, const sockaddr* pAddress,
                                                  int nLength) override;
    void ReportAcceptFailure(int nError) override;
    // The connection as it is served, or nullptr when its client is turned
    // away: any thread.
    std::unique_ptr<CSocksClientConnection> AdmitAccepted(
        std::unique_ptr<CSocksClientConnection> pConnection, CClientAddressCounter& clients);
    // Queues the connection for a worker.
    EAcceptOutcome PostToPool(std::unique_ptr<CSocksClientConnection> pConnection,
                              CThreadPoolServer& pool);
    // Whether the client of a new connection may be served: the access
    // rules and the limit per address, checked before it is queued; those
    // of a PROXY protocol sender's client, once its session has read the
    // header.
    bool AcceptConnection(CSocksClientConnection& connection, const CSocksServerSettings& settings,
                          CClientAddressCounter& clients);
    std::shared_ptr<const CSocksServerSettings> CurrentSettings() const;
    // Reports the refusal, and its record; false.
    bool RefuseClient(const CSocksClientConnection& connection,
                      const CSocksServerSettings& settings, const char* pszReason);
    bool WaitBeforeRetry(DWORD& dwDelay);

    std::unique_ptr<CWinThread> m_pListenerThread;  // kept after it ended, until reaped
    CCriticalSection m_Lock;                        // serialises Start, Stop and Wait
    CEvent m_StartedEvent{TRUE, FALSE};
    CEvent m_StopEvent;
    CEvent m_AcceptEvent;
    // Written by the listener before it sets m_StartedEvent.
    DWORD m_LastError = 0;
    // The listener's own, from its bind on.
    uint16_t m_nListeningPort = 0;
    // The listener's, while the event threads accept for it.
    CClientAddressCounter* m_pClients = nullptr;
    bool m_bWorkersStarted = false;
    // Those of the start; m_pCurrent, those of the connections accepted now.
    std::shared_ptr<const CSocksServerSettings> m_pSettings;
    mutable CCriticalSection m_SettingsLock;
    std::shared_ptr<const CSocksServerSettings> m_pCurrent;
    CLineOutput* const m_pOutput;
    // Lock-outs and verified logins outlast every run of the listener.
    CLoginGuard m_Logins;
};
