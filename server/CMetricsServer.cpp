#include "server/CMetricsServer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/io/CLineOutput.h"
#include "net/io/FormatText.h"
#include "net/socket/CWSocketException.h"
#include "server/CMetricsConnection.h"
#include "socks/CSocksServerSettings.h"
#include "socks/metrics/CMetrics.h"
#include "threadpool/CThreadPoolServer.h"

namespace {

uint64_t SecondsSince1970() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

bool ParsePort(const std::string& sText, uint16_t& nPort) {
    if (sText.empty() || sText.size() > 5 ||
        sText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long nValue = std::stoul(sText);
    if (nValue == 0 || nValue > 65535) {
        return false;
    }
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

}  // namespace

CMetricsServer::CMetricsServer(const CSocksServerSettings& settings, const CLineOutput& output,
                               CThreadPoolServer& pool)
    : m_Settings(settings),
      m_Output(output),
      m_Pool(pool),
      m_nStartTime(SecondsSince1970()),
      m_Page([this] { return MakePage(); }) {}

CMetricsServer::~CMetricsServer() {
    Stop();
}

bool CMetricsServer::SplitAddress(const std::string& sAddress, std::string& sHost,
                                  uint16_t& nPort) {
    const size_t nColon = sAddress.rfind(':');
    if (nColon == std::string::npos || nColon == 0) {
        return false;
    }
    std::string sName = sAddress.substr(0, nColon);
    if (sName.front() == '[') {
        if (sName.size() < 3 || sName.back() != ']') {
            return false;
        }
        sName = sName.substr(1, sName.size() - 2);
    } else if (sName.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    if (!ParsePort(sAddress.substr(nColon + 1), nPort)) {
        return false;
    }
    sHost = sName;
    return true;
}

bool CMetricsServer::Start(std::string& sError) {
    if (!Listen(sError)) {
        return false;
    }
    if (!m_Port.Create() || !StartThread(&PortThreadEntry, m_pPortThread) ||
        !StartThread(&AcceptThreadEntry, m_pAcceptThread)) {
        const DWORD dwError = GetLastError();
        sError = FormatText("Failed to start the metrics server's threads, Error:%u",
                            static_cast<unsigned>(dwError));
        Stop();
        SetLastError(dwError);
        return false;
    }
    return true;
}

bool CMetricsServer::Listen(std::string& sError) {
    std::string sHost;
    uint16_t nPort = 0;
    if (!SplitAddress(m_Settings.m_MetricsAddress, sHost, nPort)) {
        sError = "Invalid value \"" + m_Settings.m_MetricsAddress +
                 "\" for key \"MetricsAddress\": expected an address or host name and a port "
                 "from 1 to 65535, such as 127.0.0.1:9480 or [::1]:9480";
        SetLastError(static_cast<DWORD>(WSAEADDRNOTAVAIL));
        return false;
    }
    try {
        m_Listener.SetLocalBindAddress(sHost);
        m_Listener.CreateBound(nPort, SOCK_STREAM, AF_INET);
        m_Listener.Listen(SOMAXCONN);
    } catch (const CWSocketException& e) {
        sError = FormatText("Failed to listen for the metrics page on %s, Error:%d",
                            m_Settings.m_MetricsAddress.c_str(), e.m_nErrorCode);
        SetLastError(static_cast<DWORD>(e.m_nErrorCode));
        return false;
    }
    if (WSAEventSelect(m_Listener.GetHandle(), m_AcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
        const DWORD dwError = GetLastError();
        sError = FormatText("Failed to watch the metrics page's socket, Error:%u",
                            static_cast<unsigned>(dwError));
        SetLastError(dwError);
        return false;
    }
    return true;
}

bool CMetricsServer::StartThread(AFX_THREADPROC pfnEntry, std::unique_ptr<CWinThread>& pThread) {
    pThread.reset(AfxBeginThread(pfnEntry, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
    if (pThread == nullptr) {
        return false;
    }
    pThread->m_bAutoDelete = FALSE;
    pThread->ResumeThread();
    return true;
}

// The acceptor first, so that nothing is handed to the port once it stops.
void CMetricsServer::Stop() {
    m_StopEvent.SetEvent();
    if (m_pAcceptThread != nullptr) {
        WaitForSingleObject(m_pAcceptThread->m_hThread, INFINITE);
        m_pAcceptThread.reset();
    }
    if (m_pPortThread != nullptr) {
        m_Port.Post([this] { EndAll(); });
        WaitForSingleObject(m_pPortThread->m_hThread, INFINITE);
        m_pPortThread.reset();
    }
}

UINT CMetricsServer::AcceptThreadEntry(void* pParam) {
    static_cast<CMetricsServer*>(pParam)->AcceptConnections();
    return 0;
}

UINT CMetricsServer::PortThreadEntry(void* pParam) {
    static_cast<CMetricsServer*>(pParam)->RunPort();
    return 0;
}

void CMetricsServer::AcceptConnections() {
    const HANDLE handles[2] = {m_StopEvent, m_AcceptEvent};
    for (;;) {
        const DWORD dwResult = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (dwResult != WAIT_OBJECT_0 + 1) {
            return;
        }
        AcceptOne();
    }
}

// A failed accept leaves the event unsignalled until the next client.
void CMetricsServer::AcceptOne() {
    CWSocket accepted;
    sockaddr_in6 address{};
    int nLength = sizeof(address);
    try {
        m_Listener.Accept(accepted, reinterpret_cast<sockaddr*>(&address), &nLength);
    } catch (const CWSocketException&) {
        return;
    }
    const SOCKET hSocket = accepted.Detach();
    if (!m_Port.Post([this, hSocket] { Begin(hSocket); })) {
        closesocket(hSocket);
    }
}

void CMetricsServer::RunPort() {
    while (!(m_bStopping && m_Connections.empty())) {
        if (!m_Port.Wait(INFINITE)) {
            break;
        }
        m_Ended.clear();
    }
    m_Connections.clear();
    m_Ended.clear();
}

void CMetricsServer::Begin(SOCKET hSocket) {
    if (m_bStopping) {
        closesocket(hSocket);
        return;
    }
    if (m_Connections.size() >= MAX_CONNECTIONS) {
        m_Connections.front()->End();
    }
    auto pConnection = std::make_unique<CMetricsConnection>(
        m_Port, m_Page, [this](CMetricsConnection& ended) { OnEnded(ended); });
    CMetricsConnection& connection = *pConnection;
    m_Connections.push_back(std::move(pConnection));
    connection.Start(hSocket, m_Settings.m_ReadTimeout);
}

void CMetricsServer::EndAll() {
    m_bStopping = true;
    std::vector<CMetricsConnection*> open;
    for (const auto& pConnection : m_Connections) {
        open.push_back(pConnection.get());
    }
    for (CMetricsConnection* pConnection : open) {
        pConnection->End();
    }
}

void CMetricsServer::OnEnded(CMetricsConnection& connection) {
    const auto found = std::find_if(m_Connections.begin(), m_Connections.end(),
                                    [&](const auto& pOpen) { return pOpen.get() == &connection; });
    if (found != m_Connections.end()) {
        m_Ended.push_back(std::move(*found));
        m_Connections.erase(found);
    }
}

std::string CMetricsServer::MakePage() const {
    CMetricsPage::SProcess process;
    process.m_nWorkers = static_cast<uint32_t>(std::max(m_Settings.m_ThreadPoolSize, 0));
    const LONG lWaiting = m_Pool.GetWaitingWorkers();
    process.m_nWorkersBusy = lWaiting < static_cast<LONG>(process.m_nWorkers)
                                 ? process.m_nWorkers - static_cast<uint32_t>(lWaiting)
                                 : 0;
    process.m_nEventThreads = m_Settings.m_EventThreads;
    process.m_nLogLinesLost = m_Output.LostLines();
    process.m_nStartTime = m_nStartTime;
    process.m_sVersion = VARNELSOCKS_VERSION;
    return CMetricsPage::Write(ProcessMetrics(), process);
}
