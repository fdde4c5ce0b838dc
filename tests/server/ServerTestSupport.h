// Helpers of the server tests: a server that records its messages, a pool
// client that keeps each connection it is given until it is asked to stop
// (or fails its start when told to), and plain loopback client sockets.
#pragma once

#include "tests/CStopwatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/io/CLineOutput.h"
#include "server/CCapacityNotices.h"
#include "server/CSocksServer.h"
#include "socks/CSocksServerSettings.h"
#include "socks/IVarnelError.h"
#include "socks/session/CSocksClientConnection.h"
#include "threadpool/CThreadPoolClient.h"

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr int SOON_MS = 10000;

// What the holding clients were handed: the peer address of every
// connection, in the order the workers took them.
class CServedLog {
  public:
    using CAddress = std::array<BYTE, CSocksClientConnection::ADDRESS_SIZE>;

    static CServedLog& Instance() {
        static CServedLog log;
        return log;
    }

    // nFailStartIndex: the worker whose start-up fails, as one out of memory
    // would; -1 for none.
    void Reset(bool bHold, int nFailStartIndex = -1) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Addresses.clear();
        m_bHold = bHold;
        m_nFailStartIndex = nFailStartIndex;
    }
    bool Hold() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bHold;
    }
    int FailStartIndex() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nFailStartIndex;
    }
    void Add(const CSocksClientConnection& connection) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        CAddress address;
        std::memcpy(address.data(), connection.m_Address, address.size());
        m_Addresses.push_back(address);
        m_Changed.notify_all();
    }
    // False if fewer than nCount arrived within SOON_MS.
    bool WaitForCount(size_t nCount) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(SOON_MS),
                                  [&] { return m_Addresses.size() >= nCount; });
    }
    std::vector<CAddress> Addresses() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Addresses;
    }
    std::vector<uint16_t> Ports() {
        std::vector<uint16_t> ports;
        for (const CAddress& address : Addresses()) {
            ports.push_back(PortOf(address));
        }
        return ports;
    }
    // The port sits at the same place in IPv4 and IPv6 socket addresses.
    static uint16_t PortOf(const CAddress& address) {
        return static_cast<uint16_t>(address[2] << 8 | address[3]);
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<CAddress> m_Addresses;
    bool m_bHold = false;
    int m_nFailStartIndex = -1;
};

// The program's own output on standard output, for servers whose lines the
// test does not look at or reads from there.
inline CLineOutput& StandardOutput() {
    static CLineOutput output;
    return output;
}

// Takes each connection, logs its peer port and, when the log says so, keeps
// it open until the pool asks the worker to stop; its request then frees it.
class CHoldingClient : public CThreadPoolClient {
  public:
    using CThreadPoolClient::CThreadPoolClient;

    BOOL OnThreadStart() override {
        if (GetThreadIndex() == CServedLog::Instance().FailStartIndex()) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        return TRUE;
    }

    BOOL HandleRequest(const CThreadPoolRequest& request) override {
        CServedLog::Instance().Add(static_cast<const CSocksClientConnection&>(*request.m_pData));
        if (CServedLog::Instance().Hold()) {
            WaitForSingleObject(GetStopEvent(), 3 * SOON_MS);
        }
        return TRUE;
    }
};

// The server with holding clients, recording its messages instead of printing them.
class CRecordingServer final : public CSocksServer {
  public:
    CRecordingServer() : CSocksServer(StandardOutput()) {}
    // The listener and the workers use this class until they end; they end
    // before the members go.
    ~CRecordingServer() override { Stop(); }

    std::unique_ptr<CThreadPoolClient> CreateClient(
        const CThreadPoolClient::CWorkerSetup& setup) override {
        return std::make_unique<CHoldingClient>(setup);
    }

    void OnError(const std::string& sMessage) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Messages.push_back(sMessage);
        m_Changed.notify_all();
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Messages;
    }
    bool WaitForMessage(const std::string& sMessage) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(SOON_MS), [&] {
            for (const std::string& s : m_Messages) {
                if (s == sMessage) {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Messages;
};

// The messages without those that say every one of nWorkers workers was busy
// for a while and then that a worker was free again.
inline std::vector<std::string> WithoutBusyNotices(std::vector<std::string> messages,
                                                   int nWorkers) {
    const std::string sBusy = CCapacityNotices::AllWorkersBusy(nWorkers);
    const std::string sFree = CCapacityNotices::WorkerFreeAgain();
    std::erase_if(messages, [&](const std::string& s) { return s == sBusy || s == sFree; });
    return messages;
}

// An owned descriptor of the test's own sockets.
class CTestFd {
  public:
    explicit CTestFd(int fd = -1) : m_fd(fd) {}
    ~CTestFd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CTestFd(CTestFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CTestFd(const CTestFd&) = delete;
    CTestFd& operator=(const CTestFd&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

// A port that was free a moment ago on the loopback and wildcard addresses.
inline uint16_t FreePort() {
    CTestFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t nLength = sizeof(address);
    getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
    return ntohs(address.sin_port);
}

// The settings as the server takes them: a snapshot of its own.
inline std::shared_ptr<const CSocksServerSettings> Shared(const CSocksServerSettings& settings) {
    return std::make_shared<const CSocksServerSettings>(settings);
}

inline CSocksServerSettings LoopbackSettings(int nPoolSize, bool bUseIOCPQueue) {
    CSocksServerSettings settings;
    settings.m_Port = FreePort();
    settings.m_ListenBindAddress = "127.0.0.1";
    settings.m_ThreadPoolSize = nPoolSize;
    settings.m_UseIOCPQueue = bUseIOCPQueue;
    return settings;
}

// Names the queue of a test parameterised by m_UseIOCPQueue.
inline std::string QueueName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "CompletionPort" : "Directed";
}

// A connected client socket, or an invalid one if the connect failed.
inline CTestFd ConnectTo(uint16_t nPort, int nFamily = AF_INET) {
    CTestFd fd(socket(nFamily, SOCK_STREAM, 0));
    int nResult = -1;
    if (nFamily == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(nPort);
        nResult = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(nPort);
        nResult = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    return nResult == 0 ? std::move(fd) : CTestFd();
}

// A client connected to 127.0.0.1:nPort from the loopback address
// pszLocal, another client machine as the server sees it.
inline CTestFd ConnectFrom(const char* pszLocal, uint16_t nPort) {
    CTestFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, pszLocal, &address.sin_addr);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return CTestFd();
    }
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(nPort);
    const int nResult = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return nResult == 0 ? std::move(fd) : CTestFd();
}

inline uint16_t LocalPort(const CTestFd& fd) {
    sockaddr_in6 address{};
    socklen_t nLength = sizeof(address);
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
    return ntohs(address.sin6_port);  // same place in IPv4 and IPv6 addresses
}

// True when the server closed the connection within SOON_MS.
inline bool ClosedByServer(const CTestFd& fd) {
    pollfd entry{fd.Get(), POLLIN, 0};
    if (poll(&entry, 1, SOON_MS) != 1) {
        return false;
    }
    char c;
    return recv(fd.Get(), &c, 1, 0) <= 0;
}

// True when nothing arrived and the connection stayed open for nMs.
inline bool StillOpen(const CTestFd& fd, int nMs) {
    pollfd entry{fd.Get(), POLLIN, 0};
    return poll(&entry, 1, nMs) == 0;
}
