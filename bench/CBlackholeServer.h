// A destination on 127.0.0.1 that drops every new connection's SYN: it
// listens with a backlog of one, never accepts, and fills its queue itself
// first, so that a connect to it neither succeeds nor is refused until the
// connecting side gives up.
#pragma once

#include <memory>
#include <vector>

#include "bench/CBenchSocket.h"

class CBlackholeServer {
  public:
    void Start();
    unsigned GetPort() const { return m_nPort; }

  private:
    CWSocket m_Listener;
    unsigned m_nPort = 0;
    // The connections that fill the queue, held until the end.
    std::vector<std::unique_ptr<CBenchSocket>> m_Queued;
};
