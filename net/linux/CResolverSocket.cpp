#include "net/linux/CResolverSocket.h"

#include <utility>

CResolverSocket::CResolverSocket(int fd, COnReady onReady)
    : m_fd(fd), m_OnReady(std::move(onReady)) {}

// The handler may forget this record, so it is called from a copy.
void CResolverSocket::OnEvents(uint32_t nEvents) {
    if (m_OnReady) {
        const COnReady onReady = m_OnReady;
        onReady(m_fd, nEvents);
    }
}
