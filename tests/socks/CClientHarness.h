// Serves one client with a real CSocksClient on a thread of its own, as a
// pool worker would, while the test plays the SOCKS client and the
// destination over loopback.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "net/socket/CWSocket.h"
#include "socks/CSocksServerSettings.h"
#include "socks/login/CLoginGuard.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/session/CSocksClientConnection.h"
#include "socks/worker/CSocksClient.h"
#include "tests/socks/CTestErrorSink.h"
#include "tests/socks/SocksTestSupport.h"
#include "threadpool/CThreadPoolRequest.h"

class CClientHarness {
  public:
    explicit CClientHarness(int nDestinationReceiveBuffer = 0)
        : m_Destination(nDestinationReceiveBuffer) {
        m_Settings.m_ReadTimeout = 2000;
        m_Settings.m_WriteTimeout = 2000;
        Use<CSocksClient>();
    }
    ~CClientHarness() { Finish(); }
    CClientHarness(const CClientHarness&) = delete;
    CClientHarness& operator=(const CClientHarness&) = delete;

    // Replaces the client object with a TClient on this harness's settings
    // and sink, outside any pool, its own arguments last; call before Serve,
    // which gives the connection the harness's settings as they are then.
    template <class TClient, class... TArgs>
    TClient& Use(TArgs... args) {
        auto pClient = std::make_unique<TClient>(CThreadPoolClient::CWorkerSetup{}, m_Settings,
                                                 m_Sink, m_Logins, args...);
        TClient& client = *pClient;
        m_pClient = std::move(pClient);
        m_pClient->CreateSyncObjects();
        m_pClient->OnThreadStart();
        return client;
    }

    // Accepts a new client connection and serves it on the worker thread.
    // With pAddress the connection record carries that address instead of
    // the client's real one. With bRecords the client's end is a local record
    // socket, on which every send towards the client stays one record.
    void Serve(const sockaddr_in6* pAddress = nullptr, bool bRecords = false) {
        auto pConnection = std::make_unique<CSocksClientConnection>();
        pConnection->m_pSettings = std::make_shared<const CSocksServerSettings>(m_Settings);
        if (bRecords) {
            MakeRecordPair(pConnection->m_Socket, m_Client);
        } else {
            MakeLoopbackPair(pConnection->m_Socket, m_Client);
        }
        socklen_t nLength = sizeof(pConnection->m_Address);
        getpeername(pConnection->m_Socket.GetHandle(),
                    reinterpret_cast<sockaddr*>(pConnection->m_Address), &nLength);
        if (pAddress != nullptr) {
            std::memcpy(pConnection->m_Address, pAddress, sizeof(*pAddress));
        }
        // As the listener gives it: the port the client connected to.
        const sockaddr_in6 local = CWSocket::LocalAddressOf(pConnection->m_Socket.GetHandle());
        pConnection->m_nListeningPort = PortOf(reinterpret_cast<const sockaddr*>(&local));
        m_bWorkerDone = false;
        m_Worker = std::thread([this, pConnection = std::move(pConnection)]() mutable {
            {
                // Freed with the request when the handler is done, as a worker does.
                CThreadPoolRequest request;
                request.m_pData = std::move(pConnection);
                m_pClient->HandleRequest(request);
            }
            m_bWorkerDone = true;
        });
    }

    // Ends the test's ends of both connections first, so that a test that
    // failed half-way still lets the worker finish.
    void Finish() {
        m_Client.Close();
        m_Onward.Close();
        Join();
    }
    void Join() {
        if (m_Worker.joinable()) {
            m_Worker.join();
        }
    }
    // True when the worker finished within the time.
    bool JoinWithin(int nTimeoutMs) {
        const CStopwatch watch;
        while (!m_bWorkerDone && watch.ElapsedMs() < nTimeoutMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_bWorkerDone) {
            Join();
        }
        return m_bWorkerDone;
    }
    // The destination's end of the onward connection, once it is made.
    bool AcceptOnward(int nTimeoutMs = 5000) {
        m_Onward.Reset(m_Destination.Accept(nTimeoutMs));
        return m_Onward.Fd() >= 0;
    }

    uint16_t DestinationPort() const { return m_Destination.Port(); }
    CSocksClient& Client() { return *m_pClient; }

    CSocksServerSettings m_Settings;
    // The worker's tests look at its errors; the connection lines are the
    // session's, whose tables check them.
    CTestErrorSink m_Sink{false};
    CLoginGuard m_Logins;
    CTestPeer m_Client;  // the SOCKS client's end
    CTestPeer m_Onward;  // the destination's end

  private:
    CTestListener m_Destination;
    std::unique_ptr<CSocksClient> m_pClient;
    std::thread m_Worker;
    std::atomic<bool> m_bWorkerDone{false};
};

// Keeps the host name that its sessions look up, for the tests to see what
// the request named.
class CHostRecordingClient : public CSocksClient {
  public:
    using CSocksClient::CSocksClient;

    int Resolve(const std::string& sHost, const std::string& sService,
                CAddressList& destinations) override {
        m_sResolvedHost = sHost;
        return CSocksClient::Resolve(sHost, sService, destinations);
    }

    std::string m_sResolvedHost;
};

inline Bytes Socks5ConnectIPv4(uint16_t nPort, uint8_t nCommand = 1) {
    return {5,
            nCommand,
            0,
            1,
            127,
            0,
            0,
            1,
            static_cast<uint8_t>(nPort >> 8),
            static_cast<uint8_t>(nPort)};
}

inline Bytes Socks5ConnectName(const std::string& sName, uint16_t nPort) {
    return Bytes{5, 1, 0, 3, static_cast<uint8_t>(sName.size())} + BytesOf(sName) +
           Bytes{static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort)};
}

inline Bytes Socks4Connect(uint16_t nPort, uint8_t nCommand = 1) {
    return {4, nCommand, static_cast<uint8_t>(nPort >> 8), static_cast<uint8_t>(nPort), 127, 0, 0,
            1, 0};
}

// A port on 127.0.0.1 where nothing listens (it listened a moment ago).
inline uint16_t ClosedPort() {
    CTestListener listener;
    return listener.Port();
}
