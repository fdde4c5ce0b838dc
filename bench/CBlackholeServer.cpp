#include "bench/CBlackholeServer.h"

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"

namespace {

constexpr int BACKLOG = 1;
// Linux queues one more than the backlog; a few more tries find the end
// on any system.
constexpr unsigned MOST_QUEUED = 8;
constexpr unsigned FILL_STALL_SECONDS = 1;

}  // namespace

void CBlackholeServer::Start() {
    m_Listener.SetLocalBindAddress("127.0.0.1");
    m_Listener.CreateBound(0, SOCK_STREAM, AF_INET);
    m_Listener.Listen(BACKLOG);
    m_nPort = CBenchPlatform::GetLocalPort(m_Listener.GetHandle());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first connect that does not complete shows the queue full.
    for (unsigned i = 0; i < MOST_QUEUED; ++i) {
        auto pSocket = std::make_unique<CBenchSocket>();
        try {
            pSocket->Open(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                          FILL_STALL_SECONDS);
        } catch (const CBenchError&) {
            return;
        }
        m_Queued.push_back(std::move(pSocket));
    }
    throw CBenchError("the SYN-dropping destination still accepts connections", false);
}
