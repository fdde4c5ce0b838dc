// The SOCKS server: a listener thread that accepts connections and hands each
// to a pool of workers as a work request. The server is also the error sink
// of the listener and of every worker; here it drops what it receives, and
// the concrete servers print it.
//
// TClient is the pool's client class, TQueue its queue class.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "net/CCriticalSection.h"
#include "net/CEvent.h"
#include "net/CSingleLock.h"
#include "net/CWSocketException.h"
#include "net/CWinThread.h"
#include "net/Platform.h"
#include "socks/CSocksClientConnection.h"
#include "socks/CSocksServerSettings.h"
#include "socks/CSocksSocket.h"
#include "socks/IVarnelError.h"
#include "threadpool/CThreadPoolRequest.h"
#include "threadpool/CThreadPoolServer.h"

template <class TClient, class TQueue>
class CSocksServer : public IVarnelError {
  public:
    CSocksServer() = default;
    CSocksServer(const CSocksServer&) = delete;
    CSocksServer& operator=(const CSocksServer&) = delete;

    void OnError(const std::string& /*sMessage*/) override {}
    // Blocks until the listener has ended its start-up. True when it now
    // accepts; false with its error code as the last error.
    virtual bool Start(const CSocksServerSettings* pSettings);
    // Safe from any thread, any number of times, started or not.
    virtual bool Stop();
    // Blocks until the listener thread has ended; false if there is none.
    virtual bool Wait();
    // The listener thread's body.
    virtual void ListenSocketFunction();

    static UINT ListenThreadEntry(void* pParam);

    CWinThread* m_pListenerThread = nullptr;
    CCriticalSection m_Lock;
    CEvent m_StartedEvent{TRUE, FALSE};
    CEvent m_StopEvent;
    CEvent m_AcceptEvent;
    DWORD m_LastError = 0;
    const CSocksServerSettings* m_pSettings = nullptr;
    CThreadPoolServer<TClient, TQueue> m_ThreadPool;

  protected:
    // Only the concrete servers are destroyed, through their own type; each
    // stops the server first, since workers call OnError until they end.
    ~CSocksServer() { Stop(); }

    static std::string FormatText(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

  private:
    // What one wake-up of the accept event came to.
    enum class EAcceptOutcome { Handled, AcceptFailed, Stopped };

    // Pauses between tries of an accept that keeps failing, in milliseconds.
    static constexpr DWORD ACCEPT_RETRY_FIRST_MS = 10;
    static constexpr DWORD ACCEPT_RETRY_MAX_MS = 1000;

    void ReapListener();
    bool StartListening(CSocksSocket& listenSocket);
    bool StartWorkers();
    bool BindAndListen(CSocksSocket& listenSocket);
    void FailStartup(DWORD dwError, const std::string& sMessage);
    void AcceptConnections(CSocksSocket& listenSocket, TQueue* pQueue);
    EAcceptOutcome AcceptOne(CSocksSocket& listenSocket, TQueue* pQueue);
    bool WaitBeforeRetry(DWORD& dwDelay);
};

template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::Start(const CSocksServerSettings* pSettings) {
    CSingleLock lock(&m_Lock, TRUE);
    m_pSettings = pSettings;
    m_LastError = 0;
    m_StopEvent.ResetEvent();
    m_StartedEvent.ResetEvent();
    m_pListenerThread =
        AfxBeginThread(&ListenThreadEntry, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (m_pListenerThread == nullptr) {
        OnError(
            FormatText("CSocksServer::Start, Failed to call to create listener thread, please "
                       "check settings, Error:%u",
                       static_cast<unsigned>(GetLastError())));
        return false;
    }
    // Reaped by Stop, Wait or destruction, after the thread has ended.
    m_pListenerThread->m_bAutoDelete = FALSE;
    m_pListenerThread->ResumeThread();
    WaitForSingleObject(m_StartedEvent, INFINITE);
    SetLastError(m_LastError);
    return m_LastError == 0;
}

template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::Stop() {
    // Before the lock: a Wait holding it ends only once the listener sees this.
    m_StopEvent.SetEvent();
    CSingleLock lock(&m_Lock, TRUE);
    ReapListener();
    return true;
}

template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::Wait() {
    CSingleLock lock(&m_Lock, TRUE);
    if (m_pListenerThread == nullptr) {
        OnError("CSocksServer::Wait, Socks server is not running, so no need to wait");
        return false;
    }
    ReapListener();
    return true;
}

template <class TClient, class TQueue>
void CSocksServer<TClient, TQueue>::ReapListener() {
    if (m_pListenerThread != nullptr) {
        WaitForSingleObject(m_pListenerThread->m_hThread, INFINITE);
        delete m_pListenerThread;
        m_pListenerThread = nullptr;
    }
}

template <class TClient, class TQueue>
UINT CSocksServer<TClient, TQueue>::ListenThreadEntry(void* pParam) {
    static_cast<CSocksServer*>(pParam)->ListenSocketFunction();
    return 0;
}

template <class TClient, class TQueue>
void CSocksServer<TClient, TQueue>::ListenSocketFunction() {
    CSocksSocket listenSocket;
    if (!StartListening(listenSocket)) {
        return;
    }
    AcceptConnections(listenSocket, m_ThreadPool.GetQueue());
    m_ThreadPool.Stop();
}

// Reports the outcome through m_LastError and m_StartedEvent either way.
template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::StartListening(CSocksSocket& listenSocket) {
    if (!StartWorkers()) {
        return false;
    }
    if (!m_ThreadPool.SetMaxThreadClientLifetime(m_pSettings->m_EnableThreadLifetime,
                                                 m_pSettings->m_ThreadLifetime)) {
        const DWORD dwError = GetLastError();
        FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed in call to "
                                        "m_ThreadPool.SetMaxThreadClientLifetime, Error:%u",
                                        static_cast<unsigned>(dwError)));
        return false;
    }
    if (!BindAndListen(listenSocket)) {
        return false;
    }
    if (WSAEventSelect(listenSocket.GetHandle(), m_AcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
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

// Each worker gets the error sink and the settings before its thread runs.
template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::StartWorkers() {
    const int nPoolSize = m_pSettings->m_ThreadPoolSize;
    if (!m_ThreadPool.Start(nPoolSize, nPoolSize, TRUE, THREAD_PRIORITY_NORMAL, 0)) {
        const DWORD dwError = GetLastError();
        FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed to create "
                                        "thread pool, Error:%u",
                                        static_cast<unsigned>(dwError)));
        return false;
    }
    for (int i = 0; i < nPoolSize; ++i) {
        TClient* pClient = m_ThreadPool.GetClient(i);
        pClient->m_pErrorSink = this;
        pClient->m_pSettings = m_pSettings;
        if (ResumeThread(pClient->m_hThread) == static_cast<DWORD>(-1)) {
            const DWORD dwError = GetLastError();
            FailStartup(dwError, FormatText("CSocksServer::ListenSocketFunction, Failed to resume "
                                            "worker thread at index %d in thread pool, Error:%u",
                                            i, static_cast<unsigned>(dwError)));
            return false;
        }
    }
    return true;
}

template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::BindAndListen(CSocksSocket& listenSocket) {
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
    return true;
}

template <class TClient, class TQueue>
void CSocksServer<TClient, TQueue>::FailStartup(DWORD dwError, const std::string& sMessage) {
    OnError(sMessage);
    m_LastError = dwError;
    m_StartedEvent.SetEvent();
}

template <class TClient, class TQueue>
void CSocksServer<TClient, TQueue>::AcceptConnections(CSocksSocket& listenSocket, TQueue* pQueue) {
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
        const EAcceptOutcome eOutcome = AcceptOne(listenSocket, pQueue);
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
template <class TClient, class TQueue>
bool CSocksServer<TClient, TQueue>::WaitBeforeRetry(DWORD& dwDelay) {
    dwDelay = dwDelay == 0 ? ACCEPT_RETRY_FIRST_MS : std::min(2 * dwDelay, ACCEPT_RETRY_MAX_MS);
    return WaitForSingleObject(m_StopEvent, dwDelay) != WAIT_OBJECT_0;
}

// Accepts one connection and posts it. Stopped when a stop request broke
// off the wait for room in the queue.
template <class TClient, class TQueue>
typename CSocksServer<TClient, TQueue>::EAcceptOutcome CSocksServer<TClient, TQueue>::AcceptOne(
    CSocksSocket& listenSocket, TQueue* pQueue) {
    auto pConnection = std::make_unique<CSocksClientConnection>();
    int nLength = CSocksClientConnection::ADDRESS_SIZE;
    try {
        listenSocket.Accept(pConnection->m_Socket,
                            reinterpret_cast<sockaddr*>(pConnection->m_Address), &nLength);
    } catch (const CWSocketException& e) {
        OnError(
            FormatText("CSocksServer::ListenSocketFunction, An error occurred accepting a "
                       "client connection, Error:%d",
                       e.m_nErrorCode));
        return EAcceptOutcome::AcceptFailed;
    }
    CThreadPoolRequest request;
    request.m_bDirected = FALSE;
    request.m_nThreadIndex = -1;
    request.m_pData = std::move(pConnection);
    request.m_dwKind = THREADPOOL_WORK_REQUEST;
    // With every worker busy and the queue full this waits for room; the
    // stop event must still end it, or shutdown would hang here. A request
    // not queued is freed, which closes the connection.
    if (pQueue->PostRequest(std::move(request), INFINITE, TRUE, m_StopEvent)) {
        return EAcceptOutcome::Handled;
    }
    if (GetLastError() == ERROR_OPERATION_ABORTED) {
        return EAcceptOutcome::Stopped;
    }
    OnError("CSocksServer::ListenSocketFunction, Failed in post request to thread pool");
    return EAcceptOutcome::Handled;
}

template <class TClient, class TQueue>
std::string CSocksServer<TClient, TQueue>::FormatText(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    const int nLength = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string sText(nLength > 0 ? static_cast<size_t>(nLength) : 0, '\0');
    if (nLength > 0) {
        std::vsnprintf(sText.data(), sText.size() + 1, pszFormat, args);
    }
    va_end(args);
    return sText;
}
