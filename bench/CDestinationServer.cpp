#include "bench/CDestinationServer.h"

#include <chrono>

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"
#include "net/socket/CWSocketException.h"

namespace {

constexpr int LISTEN_BACKLOG = 1024;
// After a failed accept (say, out of descriptors) before the next try.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(10);

}  // namespace

CDestinationServer::CDestinationServer(size_t nBufferSize, unsigned nThreads)
    : m_nBufferSize(nBufferSize), m_Serving(nThreads, nullptr) {}

CDestinationServer::~CDestinationServer() = default;

void CDestinationServer::Start() {
    m_Listener.SetLocalBindAddress("127.0.0.1");
    m_Listener.CreateBound(0, SOCK_STREAM, AF_INET);
    m_Listener.Listen(LISTEN_BACKLOG);
    m_nPort = CBenchPlatform::GetLocalPort(m_Listener.GetHandle());
    for (size_t i = 0; i < m_Serving.size(); ++i) {
        m_Threads.emplace_back([this, i] { ServeLoop(i); });
    }
}

void CDestinationServer::Stop() {
    if (m_Threads.empty()) {
        return;
    }
    {
        // Flag and slots are handled under one lock, so a thread has either registered already and
        // is shut down here, or finds the flag set and leaves.
        const std::lock_guard<std::mutex> lock(m_Lock);
        m_bStopping = true;
        for (CBenchSocket* pSocket : m_Serving) {
            if (pSocket != nullptr) {
                pSocket->Shutdown();
            }
        }
    }
    // A blocked accept returns only for a connection, so offer one to each.
    for (size_t i = 0; i < m_Threads.size(); ++i) {
        CBenchSocket::OfferConnection(m_nPort);
    }
    for (std::thread& thread : m_Threads) {
        thread.join();
    }
    // An empty list makes a second Stop, such as the one from a destructor, return at once.
    m_Threads.clear();
    m_Listener.Close();
}

void CDestinationServer::DrainUntilClosed(CBenchSocket& socket, std::vector<uint8_t>& buffer) {
    while (socket.ReceiveSome(buffer.data(), buffer.size(), "waiting for the close") > 0) {
    }
}

bool CDestinationServer::IsStopping() {
    const std::lock_guard<std::mutex> lock(m_Lock);
    return m_bStopping;
}

bool CDestinationServer::Register(size_t nSlot, CBenchSocket* pSocket) {
    const std::lock_guard<std::mutex> lock(m_Lock);
    // Clearing a slot is still allowed while stopping.
    if (m_bStopping && pSocket != nullptr) {
        return false;
    }
    m_Serving[nSlot] = pSocket;
    return true;
}

void CDestinationServer::ServeLoop(size_t nSlot) {
    std::vector<uint8_t> buffer(m_nBufferSize);
    for (;;) {
        CBenchSocket socket;
        try {
            m_Listener.Accept(socket, nullptr, nullptr);
        } catch (const CWSocketException&) {
            if (IsStopping()) {
                return;
            }
            std::this_thread::sleep_for(ACCEPT_RETRY);
            continue;
        }
        if (!Register(nSlot, &socket)) {
            return;
        }
        try {
            Serve(socket, buffer);
        } catch (const CBenchError&) {
            // The client side sees and reports what went wrong.
        }
        // Must come before socket is destroyed at the end of this pass, or Stop could shut down a
        // socket that no longer exists.
        Register(nSlot, nullptr);
    }
}
