#include "bench/CHoldServer.h"

#include <chrono>

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"
#include "bench/CConnector.h"
#include "net/socket/CWSocketException.h"

namespace {

constexpr int LISTEN_BACKLOG = 4096;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(10);

}  // namespace

CHoldServer::CHoldServer(unsigned nStallSeconds) : m_nStallSeconds(nStallSeconds) {}

CHoldServer::~CHoldServer() {
    Stop();
}

void CHoldServer::Start() {
    m_Listener.SetLocalBindAddress("127.0.0.1");
    m_Listener.CreateBound(0, SOCK_STREAM, AF_INET);
    m_Listener.Listen(LISTEN_BACKLOG);
    m_nPort = CBenchPlatform::GetLocalPort(m_Listener.GetHandle());
    m_Acceptor = std::thread([this] { AcceptLoop(); });
}

void CHoldServer::Stop() {
    if (!m_Acceptor.joinable()) {
        return;
    }
    // Set before the offered connection, because the acceptor tests the flag when Accept returns
    // and would otherwise go back to waiting.
    m_bStopping = true;
    CBenchSocket::OfferConnection(m_nPort);
    m_Acceptor.join();
    const std::lock_guard<std::mutex> lock(m_Lock);
    m_Held.clear();
    m_Listener.Close();
}

std::unique_ptr<CBenchSocket> CHoldServer::OpenRelay(const CConnector& connector) const {
    auto pSocket = connector.Open(m_nPort);
    uint8_t nByte = 'h';
    pSocket->SendAll(&nByte, 1, "opening a relay");
    pSocket->ReceiveAll(&nByte, 1, "opening a relay");
    return pSocket;
}

size_t CHoldServer::Release(unsigned nSeconds) {
    std::vector<std::unique_ptr<CBenchSocket>> held;
    {
        const std::lock_guard<std::mutex> lock(m_Lock);
        // Taking the whole batch out keeps the lock short, so the acceptor can go on adding
        // connections during the wait.
        held.swap(m_Held);
    }
    // One deadline covers the batch: with 5 seconds, if the first socket takes 3, the others share
    // the remaining 2. Once it has passed, the rest are still checked with a wait of 0, so those
    // already closed are counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    size_t nClosed = 0;
    uint8_t nByte = 0;
    for (const auto& pSocket : held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        try {
            if (pSocket->WaitReadable(left.count() > 0 ? static_cast<unsigned>(left.count()) : 0) &&
                pSocket->ReceiveSome(&nByte, 1, "waiting for the close") == 0) {
                ++nClosed;
            }
        } catch (const CBenchError&) {
            // A reset also ends the relay.
            ++nClosed;
        }
    }
    return nClosed;
}

void CHoldServer::AcceptLoop() {
    while (!m_bStopping) {
        auto pSocket = std::make_unique<CBenchSocket>();
        try {
            m_Listener.Accept(*pSocket, nullptr, nullptr);
        } catch (const CWSocketException&) {
            std::this_thread::sleep_for(ACCEPT_RETRY);
            continue;
        }
        if (m_bStopping) {
            break;
        }
        Hold(std::move(pSocket));
    }
}

void CHoldServer::Hold(std::unique_ptr<CBenchSocket> pSocket) {
    uint8_t nByte = 0;
    try {
        pSocket->SetStallTimeout(m_nStallSeconds);
        pSocket->ReceiveAll(&nByte, 1, "reading the first byte");
        // Echoed under the lock, so that once a client has its echo, Release
        // sees this connection.
        const std::lock_guard<std::mutex> lock(m_Lock);
        pSocket->SendAll(&nByte, 1, "echoing the first byte");
        m_Held.push_back(std::move(pSocket));
    } catch (const CBenchError&) {
        // The client side reports the relay that did not come up.
    }
}
