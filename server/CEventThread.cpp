#include "server/CEventThread.h"

#include <utility>

#include "server/CEventAcceptor.h"
#include "server/CEventThreads.h"
#include "socks/IVarnelError.h"
#include "socks/event/CEventConnection.h"
#include "socks/session/CSocksClientConnection.h"
#include "threadpool/CThreadPoolServer.h"

CEventThread::CEventThread(IVarnelError& errorSink, CLoginGuard& logins, CThreadPoolServer& workers,
                           CLookupTurns& turns, CNameCache* pCache)
    : m_ErrorSink(errorSink),
      m_Logins(logins),
      m_Workers(workers),
      m_Resolver(m_Port, turns, pCache) {}

CEventThread::~CEventThread() {
    Stop();
}

bool CEventThread::Start() {
    if (!m_Port.Create()) {
        return false;
    }
    if (!m_Resolver.Open()) {
        SetLastError(static_cast<DWORD>(WSAGetLastError()));
        return false;
    }
    m_pThread.reset(
        AfxBeginThread(&ThreadEntry, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
    if (m_pThread == nullptr) {
        return false;
    }
    m_pThread->m_bAutoDelete = FALSE;
    m_pThread->ResumeThread();
    return true;
}

// A connection posted once the thread has stopped is freed with the task,
// which closes it.
void CEventThread::Serve(std::unique_ptr<CSocksClientConnection> pConnection) {
    m_nLoad.fetch_add(1, std::memory_order_relaxed);
    auto pShared =
        std::make_shared<std::unique_ptr<CSocksClientConnection>>(std::move(pConnection));
    m_Port.Post([this, pShared] { Begin(std::move(*pShared)); });
}

void CEventThread::Accept(SOCKET hListener, IClientIntake& intake, CEventThreads& threads) {
    m_Port.Post([this, hListener, &intake, &threads] {
        if (m_bStopping) {
            return;
        }
        m_pAcceptor = std::make_unique<CEventAcceptor>(
            m_Port, intake, [this, &threads](std::unique_ptr<CSocksClientConnection> pConnection) {
                ServeAccepted(std::move(pConnection), threads);
            });
        m_pAcceptor->Start(hListener);
    });
}

void CEventThread::ServeAccepted(std::unique_ptr<CSocksClientConnection> pConnection,
                                 CEventThreads& threads) {
    CEventThread& lightest = threads.Lightest(*this);
    if (&lightest != this) {
        lightest.Serve(std::move(pConnection));
        return;
    }
    m_nLoad.fetch_add(1, std::memory_order_relaxed);
    Begin(std::move(pConnection));
}

void CEventThread::RequestStop() {
    if (m_pThread != nullptr) {
        m_Port.Post([this] { EndAll(); });
    }
}

void CEventThread::Join() {
    if (m_pThread != nullptr) {
        WaitForSingleObject(m_pThread->m_hThread, INFINITE);
        m_pThread.reset();
    }
}

// Lookups are queued without waiting for room: the thread must not block.
bool CEventThread::PostToWorkers(std::unique_ptr<CThreadPoolPayload> pWork) {
    return m_Workers.Post(std::move(pWork)) != FALSE;
}

void CEventThread::OnConnectionEnded(CEventConnection& connection) {
    const auto found = m_Connections.find(&connection);
    if (found != m_Connections.end()) {
        m_nLoad.fetch_sub(1, std::memory_order_relaxed);
        m_Ended.push_back(std::move(found->second));
        m_Connections.erase(found);
    }
}

UINT CEventThread::ThreadEntry(void* pParam) {
    static_cast<CEventThread*>(pParam)->Run();
    return 0;
}

// Until a stop has ended the last connection.
void CEventThread::Run() {
    while (!(m_bStopping && m_Connections.empty())) {
        if (!m_Port.Wait(INFINITE)) {
            break;
        }
        FreeEnded();
    }
    m_pAcceptor.reset();
    m_Connections.clear();
    FreeEnded();
    // Its timer and sockets are the port's: they go on this thread.
    m_Resolver.Close();
}

void CEventThread::Begin(std::unique_ptr<CSocksClientConnection> pConnection) {
    if (m_bStopping) {
        m_nLoad.fetch_sub(1, std::memory_order_relaxed);
        return;  // freed here, which closes it
    }
    auto pServed = std::make_unique<CEventConnection>(*this, m_ErrorSink, std::move(pConnection));
    CEventConnection& served = *pServed;
    m_Connections.emplace(&served, std::move(pServed));
    served.Start();
}

// Each connection ends as after any other stop; its lines come now.
void CEventThread::EndAll() {
    m_bStopping = true;
    m_pAcceptor.reset();
    std::vector<CEventConnection*> open;
    open.reserve(m_Connections.size());
    for (const auto& entry : m_Connections) {
        open.push_back(entry.first);
    }
    for (CEventConnection* pConnection : open) {
        pConnection->Stop();
    }
}

void CEventThread::FreeEnded() {
    m_Ended.clear();
}
