#include "server/CSocksServer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/event/CEventSocket.h"
#include "net/io/CLineOutput.h"
#include "net/io/FormatText.h"
#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"
#include "net/sync/CSingleLock.h"
#include "server/CCapacityNotices.h"
#include "server/CEventThreads.h"
#include "server/CMetricsServer.h"
#include "socks/metrics/CTrafficRecord.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/rules/CClientAddressCounter.h"
#include "socks/rules/CClientAdmission.h"
#include "socks/session/CSocksClientConnection.h"
#include "socks/worker/CSocksClient.h"
#include "socks/worker/CSocksSocket.h"
#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CIOCPThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"
#include "threadpool/CThreadPoolServer.h"

namespace {

std::unique_ptr<CThreadPoolQueue> MakeQueue(const CSocksServerSettings& settings) {
    if (settings.m_UseIOCPQueue) {
        return std::make_unique<CIOCPThreadPoolQueue>();
    }
    return std::make_unique<CDirectedThreadPoolQueue>();
}

}  // namespace

CSocksServer::CSocksServer(CLineOutput& output) : m_pOutput(&output) {}

CSocksServer::~CSocksServer() {
    Stop();
    CSingleLock lock(&m_Lock, TRUE);
    ReapListener();
}

void CSocksServer::OnError(const std::string& sMessage) {
    m_pOutput->WriteLine(sMessage);
}

bool CSocksServer::Start(std::shared_ptr<const CSocksServerSettings> pSettings) {
    CSingleLock lock(&m_Lock, TRUE);
    ReapListener();
    m_pSettings = pSettings;
    UseSettings(std::move(pSettings));
    m_LastError = 0;
    m_bWorkersStarted = false;
    m_StartedEvent.ResetEvent();
    m_pListenerThread.reset(
        AfxBeginThread(&ListenThreadEntry, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
    if (m_pListenerThread == nullptr) {
        OnError(
            FormatText("CSocksServer::Start, Failed to call to create listener thread, please "
                       "check settings, Error:%u",
                       static_cast<unsigned>(GetLastError())));
        return false;
    }
    // Reaped by Wait, the next Start or destruction, after the thread has ended.
    m_pListenerThread->m_bAutoDelete = FALSE;
    m_pListenerThread->ResumeThread();
    WaitForSingleObject(m_StartedEvent, INFINITE);
    SetLastError(m_LastError);
    return m_LastError == 0;
}

void CSocksServer::UseSettings(std::shared_ptr<const CSocksServerSettings> pSettings) {
    CSingleLock lock(&m_SettingsLock, TRUE);
    m_pCurrent = std::move(pSettings);
}

std::shared_ptr<const CSocksServerSettings> CSocksServer::CurrentSettings() const {
    CSingleLock lock(&m_SettingsLock, TRUE);
    return m_pCurrent;
}

bool CSocksServer::WorkersStarted() const {
    return m_bWorkersStarted;
}

bool CSocksServer::Stop() {
    // Before the lock: a Wait holding it ends only once the listener sees this.
    m_StopEvent.SetEvent();
    CSingleLock lock(&m_Lock, TRUE);
    if (m_pListenerThread != nullptr) {
        WaitForSingleObject(m_pListenerThread->m_hThread, INFINITE);
    }
    return true;
}

bool CSocksServer::Wait() {
    CSingleLock lock(&m_Lock, TRUE);
    if (m_pListenerThread == nullptr) {
        OnError("CSocksServer::Wait, Socks server is not running, so no need to wait");
        return false;
    }
    ReapListener();
    return true;
}

// A stop asked once the listener had ended was meant for the run that is
// over, so it goes with the thread.
void CSocksServer::ReapListener() {
    if (m_pListenerThread != nullptr) {
        WaitForSingleObject(m_pListenerThread->m_hThread, INFINITE);
        m_pListenerThread.reset();
        m_StopEvent.ResetEvent();
    }
}

std::unique_ptr<CThreadPoolClient> CSocksServer::CreateClient(
    const CThreadPoolClient::CWorkerSetup& setup) {
    return std::make_unique<CSocksClient>(setup, *m_pSettings, *this, m_Logins);
}

UINT CSocksServer::ListenThreadEntry(void* pParam) {
    static_cast<CSocksServer*>(pParam)->ListenSocketFunction();
    return 0;
}

void CSocksServer::ListenSocketFunction() {
    // Before the pool: the records that the pool's queue frees give their
    // places back to it. The event threads too, whose ports the workers
    // answer to until the pool has stopped.
    CClientAddressCounter clients(m_pSettings->m_MaxClientsPerAddress);
    CEventThreads events;
    CThreadPoolServer pool(
        MakeQueue(*m_pSettings),
        [this](const CThreadPoolClient::CWorkerSetup& setup) { return CreateClient(setup); },
        [this] { OnError(CCapacityNotices::AllWorkersBusy(m_pSettings->m_ThreadPoolSize)); },
        [this] { OnError(CCapacityNotices::WorkerFreeAgain()); });
    CSocksSocket listenSocket;
    std::unique_ptr<CMetricsServer> pMetrics;
    if (!StartListening(pool, events, listenSocket, pMetrics)) {
        events.Stop();
        return;
    }
    AcceptConnections(listenSocket, pool, events, clients);
    pMetrics.reset();
    events.Stop();
    pool.Stop();
}

// Reports the outcome through m_LastError and m_StartedEvent either way.
bool CSocksServer::StartListening(CThreadPoolServer& pool, CEventThreads& events,
                                  CSocksSocket& listenSocket,
                                  std::unique_ptr<CMetricsServer>& pMetrics) {
    if (!StartWorkers(pool) || !StartEventThreads(pool, events)) {
        return false;
    }
    if (!pool.SetMaxThreadClientLifetime(m_pSettings->m_EnableThreadLifetime,
                                         m_pSettings->m_ThreadLifetime)) {
        const DWORD dwError = GetLastError();
        FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed in call to "
                                        "m_ThreadPool.SetMaxThreadClientLifetime, Error:%u",
                                        static_cast<unsigned>(dwError)));
        return false;
    }
    if (!BindAndListen(listenSocket) || !StartMetrics(pool, pMetrics)) {
        return false;
    }
    if (!EventThreadsAccept(events) &&
        WSAEventSelect(listenSocket.GetHandle(), m_AcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
        const DWORD dwError = GetLastError();
        FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed in call to "
                                        "WSAEventSelect, Error:%u",
                                        static_cast<unsigned>(dwError)));
        return false;
    }
    m_LastError = 0;
    m_StartedEvent.SetEvent();
    return true;
}

bool CSocksServer::StartMetrics(CThreadPoolServer& pool,
                                std::unique_ptr<CMetricsServer>& pMetrics) {
    if (m_pSettings->m_MetricsAddress.empty()) {
        return true;
    }
    pMetrics = std::make_unique<CMetricsServer>(*m_pSettings, *m_pOutput, pool);
    std::string sError;
    if (!pMetrics->Start(sError)) {
        const DWORD dwError = GetLastError();
        FailStartup(dwError != 0 ? dwError : static_cast<DWORD>(WSAEADDRNOTAVAIL), sError);
        return false;
    }
    return true;
}

// The pool makes each worker's client through CreateClient and resumes it.
bool CSocksServer::StartWorkers(CThreadPoolServer& pool) {
    const int nPoolSize = m_pSettings->m_ThreadPoolSize;
    WarnIfDescriptorsShort();
    // The event threads queue their work without waiting for room.
    const int nQueueSize =
        m_pSettings->m_EventThreads != 0 ? std::max(nPoolSize, LOOKUP_QUEUE_SIZE) : nPoolSize;
    const CPoolStartOutcome started = pool.Start(nPoolSize, nQueueSize, THREAD_PRIORITY_NORMAL, 0);
    if (!started) {
        const DWORD dwError = started.m_dwError;
        ReportFailedWorker(started);
        FailStartup(dwError,
                    !started.m_bResumeFailed
                        ? FormatText("CSocksServer::ListenSocketFunction, Failed to create "
                                     "thread pool, Error:%u",
                                     static_cast<unsigned>(dwError))
                        : FormatText("CSocksServer::ListenSocketFunction, Failed to resume "
                                     "worker thread at index %d in thread pool, Error:%u",
                                     started.m_nFailedWorker, static_cast<unsigned>(dwError)));
        return false;
    }
    const CPoolStartOutcome workersStarted = pool.WaitForWorkersStarted();
    m_bWorkersStarted = static_cast<bool>(workersStarted);
    if (!m_bWorkersStarted) {
        ReportFailedWorker(workersStarted);
    }
    return true;
}

bool CSocksServer::StartEventThreads(CThreadPoolServer& pool, CEventThreads& events) {
    if (events.Start(*m_pSettings, *this, m_Logins, pool)) {
        return true;
    }
    const DWORD dwError = GetLastError();
    const int nThreads = static_cast<int>(m_pSettings->m_EventThreads);
    OnError(CCapacityNotices::EventThreadFailed(events.FailedIndex() + 1, nThreads, dwError));
    FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed to start the "
                                    "event threads, Error:%u",
                                    static_cast<unsigned>(dwError)));
    return false;
}

// A warning only: the pool may well start, and fail only once its workers
// hold their clients' sockets and pipes.
void CSocksServer::WarnIfDescriptorsShort() {
    const int nPoolSize = std::max(m_pSettings->m_ThreadPoolSize, 0);
    const ULONGLONG ullNeeded =
        HANDLES_BESIDE_WORKERS +
        static_cast<ULONGLONG>(nPoolSize) * CSocksClient::HandlesPerWorker(*m_pSettings);
    const DWORD dwLimit = GetProcessHandleLimit();
    if (dwLimit != INFINITE && dwLimit < ullNeeded) {
        OnError(CCapacityNotices::DescriptorsShort(dwLimit, ullNeeded, nPoolSize));
    }
}

// Before the lines that say the server did not start, which do not say why.
void CSocksServer::ReportFailedWorker(const CPoolStartOutcome& outcome) {
    if (outcome.m_nFailedWorker >= 0) {
        OnError(CCapacityNotices::WorkerFailed(outcome.m_nFailedWorker + 1,
                                               m_pSettings->m_ThreadPoolSize, outcome.m_dwError));
    }
}

bool CSocksServer::BindAndListen(CSocksSocket& listenSocket) {
    try {
        listenSocket.SetLocalBindAddress(m_pSettings->m_ListenBindAddress);
        // The family of the wildcard; a bind address brings its own.
        listenSocket.CreateBound(m_pSettings->m_Port, SOCK_STREAM, AF_INET);
    } catch (const CWSocketException& e) {
        FailStartup(static_cast<DWORD>(e.m_nErrorCode),
                    FormatText("CSocksServer::ListenSocketFunction, Failed to bind server "
                               "socket,Error:%d",
                               e.m_nErrorCode));
        return false;
    }
    try {
        listenSocket.Listen(SOMAXCONN);
    } catch (const CWSocketException& e) {
        FailStartup(static_cast<DWORD>(e.m_nErrorCode),
                    FormatText("CSocksServer::ListenSocketFunction, Failed to listen on server "
                               "socket, Error:%d",
                               e.m_nErrorCode));
        return false;
    }
    // Each client connects to it: read once here, not once a connection.
    const sockaddr_in6 local = CWSocket::LocalAddressOf(listenSocket.GetHandle());
    m_nListeningPort = PortOf(reinterpret_cast<const sockaddr*>(&local));
    return true;
}

void CSocksServer::FailStartup(DWORD dwError, const std::string& sMessage) {
    OnError(sMessage);
    m_LastError = dwError;
    m_StartedEvent.SetEvent();
}

bool CSocksServer::EventThreadsAccept(const CEventThreads& events) {
    return !events.IsEmpty() && CEventSocket::SharesListeners();
}

void CSocksServer::AcceptConnections(CSocksSocket& listenSocket, CThreadPoolServer& pool,
                                     CEventThreads& events, CClientAddressCounter& clients) {
    if (EventThreadsAccept(events)) {
        m_pClients = &clients;
        events.Accept(listenSocket.GetHandle(), *this);
        WaitForSingleObject(m_StopEvent, INFINITE);
        return;
    }
    // The stop event first, so that it wins over a waiting connection.
    const HANDLE handles[2] = {m_StopEvent, m_AcceptEvent};
    DWORD dwRetryDelay = 0;
    for (;;) {
        const DWORD dwResult = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (dwResult == WAIT_OBJECT_0) {
            return;
        }
        if (dwResult != WAIT_OBJECT_0 + 1) {
            continue;
        }
        const EAcceptOutcome eOutcome = AcceptOne(listenSocket, pool, events, clients);
        if (eOutcome == EAcceptOutcome::Stopped) {
            return;
        }
        if (eOutcome == EAcceptOutcome::Handled) {
            dwRetryDelay = 0;
        } else if (!WaitBeforeRetry(dwRetryDelay)) {
            return;
        }
    }
}

// While accept fails (descriptors used up, say) the accept event stays
// signalled; without a pause the listener would spin and flood the console.
// The pause doubles with each failure in a row. False when the stop event
// ends it.
bool CSocksServer::WaitBeforeRetry(DWORD& dwDelay) {
    dwDelay = NextAcceptRetryDelay(dwDelay);
    return WaitForSingleObject(m_StopEvent, dwDelay) != WAIT_OBJECT_0;
}

// Accepts one connection and hands it to an event thread or to the pool.
CSocksServer::EAcceptOutcome CSocksServer::AcceptOne(CSocksSocket& listenSocket,
                                                     CThreadPoolServer& pool, CEventThreads& events,
                                                     CClientAddressCounter& clients) {
    auto pConnection = std::make_unique<CSocksClientConnection>();
    int nLength = CSocksClientConnection::ADDRESS_SIZE;
    try {
        listenSocket.Accept(pConnection->m_Socket,
                            reinterpret_cast<sockaddr*>(pConnection->m_Address), &nLength);
    } catch (const CWSocketException& e) {
        ReportAcceptFailure(e.m_nErrorCode);
        return EAcceptOutcome::AcceptFailed;
    }
    pConnection = AdmitAccepted(std::move(pConnection), clients);
    if (pConnection == nullptr) {
        return EAcceptOutcome::Handled;  // freed, which closed it
    }
    if (!events.IsEmpty()) {
        events.Serve(std::move(pConnection));
        return EAcceptOutcome::Handled;
    }
    return PostToPool(std::move(pConnection), pool);
}

std::unique_ptr<CSocksClientConnection> CSocksServer::AdmitAccepted(
    std::unique_ptr<CSocksClientConnection> pConnection, CClientAddressCounter& clients) {
    ProcessMetrics().ConnectionAccepted();
    std::shared_ptr<const CSocksServerSettings> pSettings = CurrentSettings();
    if (!AcceptConnection(*pConnection, *pSettings, clients)) {
        return nullptr;
    }
    pConnection->m_pSettings = std::move(pSettings);
    pConnection->m_nListeningPort = m_nListeningPort;
    return pConnection;
}

std::unique_ptr<CSocksClientConnection> CSocksServer::Admit(SOCKET hAccepted,
                                                            const sockaddr* pAddress, int nLength) {
    auto pConnection = std::make_unique<CSocksClientConnection>();
    pConnection->m_Socket.Attach(hAccepted);
    const sockaddr_in6 address = CWSocket::CopyOf(pAddress, nLength);
    std::memcpy(pConnection->m_Address, &address, sizeof address);
    return AdmitAccepted(std::move(pConnection), *m_pClients);
}

void CSocksServer::ReportAcceptFailure(int nError) {
    OnError(
        FormatText("CSocksServer::ListenSocketFunction, An error occurred accepting a "
                   "client connection, Error:%d",
                   nError));
}

// Stopped when a stop request broke off the wait for room in the queue.
CSocksServer::EAcceptOutcome CSocksServer::PostToPool(
    std::unique_ptr<CSocksClientConnection> pConnection, CThreadPoolServer& pool) {
    // With every worker busy and the queue full this waits for room; the
    // stop event must still end it, or shutdown would hang here. A request
    // not queued is freed, which closes the connection.
    if (pool.Post(std::move(pConnection), m_StopEvent)) {
        return EAcceptOutcome::Handled;
    }
    if (GetLastError() == ERROR_OPERATION_ABORTED) {
        return EAcceptOutcome::Stopped;
    }
    OnError("CSocksServer::ListenSocketFunction, Failed in post request to thread pool");
    return EAcceptOutcome::Handled;
}

// A balancer's connection names its client in a header that the listener,
// which never waits for a client, leaves to the session to read and admit.
bool CSocksServer::AcceptConnection(CSocksClientConnection& connection,
                                    const CSocksServerSettings& settings,
                                    CClientAddressCounter& clients) {
    const sockaddr* pAddress = connection.GetAddress();
    // Those of the connections accepted from now on: the limit is counted for
    // the listener's clients and the PROXY protocol senders' alike.
    clients.SetMaxPerAddress(settings.m_MaxClientsPerAddress);
    if (settings.m_ProxyProtocolFrom.Matches(pAddress, CSocksClientConnection::ADDRESS_SIZE)) {
        connection.AdmitAfterHeader(clients);
        return true;
    }
    CClientAddressSlot slot;
    if (const char* pszReason =
            CClientAdmission::Admit(settings.m_AllowClients, clients, pAddress, slot)) {
        return RefuseClient(connection, settings, pszReason);
    }
    connection.HoldSlot(std::move(slot));
    return true;
}

// The client is closed when its record is freed, without a byte read or sent.
bool CSocksServer::RefuseClient(const CSocksClientConnection& connection,
                                const CSocksServerSettings& settings, const char* pszReason) {
    OnError(CClientAdmission::RefusalLine(connection.GetAddressText(), pszReason));
    CTrafficRecord::RefuseClient(*this, settings.m_TrafficLog, connection.GetAddress(),
                                 CClientAdmission::RefusalOf(pszReason));
    return false;
}
