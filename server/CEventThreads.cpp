#include "server/CEventThreads.h"

#include <utility>

#include "socks/session/CSocksClientConnection.h"

CEventThreads::~CEventThreads() {
    Stop();
    m_Threads.clear();
}

bool CEventThreads::Start(const CSocksServerSettings& settings, IVarnelError& errorSink,
                          CLoginGuard& logins, CThreadPoolServer& workers) {
    if (settings.m_DnsCache) {
        m_pCache = std::make_unique<CNameCache>();
    }
    for (uint32_t i = 0; i < settings.m_EventThreads; ++i) {
        auto pThread = std::make_unique<CEventThread>(errorSink, logins, workers, m_LookupTurns,
                                                      m_pCache.get());
        if (!pThread->Start()) {
            const DWORD dwError = GetLastError();
            m_nFailedIndex = static_cast<int>(i);
            Stop();
            SetLastError(dwError);
            return false;
        }
        m_Threads.push_back(std::move(pThread));
    }
    return true;
}

void CEventThreads::Serve(std::unique_ptr<CSocksClientConnection> pConnection) {
    m_Threads[m_nNext]->Serve(std::move(pConnection));
    m_nNext = (m_nNext + 1) % m_Threads.size();
}

void CEventThreads::Accept(SOCKET hListener, IClientIntake& intake) {
    for (auto& pThread : m_Threads) {
        pThread->Accept(hListener, intake, *this);
    }
}

CEventThread& CEventThreads::Lightest(CEventThread& preferred) {
    CEventThread* pLightest = &preferred;
    size_t nFewest = preferred.Load();
    for (const auto& pThread : m_Threads) {
        const size_t nLoad = pThread->Load();
        if (nLoad < nFewest) {
            nFewest = nLoad;
            pLightest = pThread.get();
        }
    }
    return *pLightest;
}

// All are asked first, so that their connections end together.
void CEventThreads::Stop() {
    for (auto& pThread : m_Threads) {
        pThread->RequestStop();
    }
    for (auto& pThread : m_Threads) {
        pThread->Join();
    }
}
