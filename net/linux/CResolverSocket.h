// One socket of the resolver's, registered with the port's epoll for the
// readiness c-ares asks for (level-triggered: c-ares reads what it wants
// and leaves the rest for the next round). Owned by the resolver's state;
// retired to the port, not freed, when c-ares lets it go, since the
// round's batch may still name it.
#pragma once

#include <cstdint>
#include <functional>

#include "net/linux/CEventRecord.h"

class CResolverSocket : public CEventRecord {
  public:
    using COnReady = std::function<void(int fd, uint32_t nEvents)>;

    CResolverSocket(int fd, COnReady onReady);

    int Descriptor() const { return m_fd; }
    // No report after this.
    void Forget() { m_OnReady = nullptr; }

    void OnEvents(uint32_t nEvents) override;
    void Run() override {}

  private:
    const int m_fd;
    COnReady m_OnReady;
};
