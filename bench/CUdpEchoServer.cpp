#include "bench/CUdpEchoServer.h"

#include <vector>

#include "bench/CBenchPlatform.h"
#include "net/socket/CWSocketException.h"

namespace {

// How often the thread looks whether it is to stop.
constexpr unsigned POLL_MS = 100;
// UDP's length field has 16 bits, so no datagram is cut short by a buffer of this size.
constexpr int LARGEST = 65535;

}  // namespace

CUdpEchoServer::CUdpEchoServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_Socket.Create(SOCK_DGRAM, 0, AF_INET);
    // The port is still 0 from the zeroed address, which lets the system pick a free one;
    // GetLocalPort then reads it back.
    m_Socket.Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    m_nPort = CBenchPlatform::GetLocalPort(m_Socket.GetHandle());
}

CUdpEchoServer::~CUdpEchoServer() {
    // Set before the join, or the thread would never end. The join also keeps the socket alive
    // until the thread has left it; without a Start there is nothing to join.
    m_bStopping = true;
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

void CUdpEchoServer::Start() {
    m_Thread = std::thread([this] { Serve(); });
}

void CUdpEchoServer::Serve() {
    std::vector<uint8_t> buffer(LARGEST);
    while (!m_bStopping) {
        if (!CBenchPlatform::WaitReadable(m_Socket.GetHandle(), POLL_MS)) {
            continue;
        }
        sockaddr_storage from{};
        int nFrom = sizeof from;
        try {
            const int nLength = m_Socket.ReceiveFrom(buffer.data(), LARGEST,
                                                     reinterpret_cast<sockaddr*>(&from), &nFrom);
            m_Socket.SendTo(buffer.data(), nLength, reinterpret_cast<const sockaddr*>(&from),
                            nFrom);
        } catch (const CWSocketException&) {
            // A datagram lost here is counted as lost by the sender.
        }
    }
}
