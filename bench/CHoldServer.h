// Destination for many idle relays at once: one thread accepts, echoes the
// single byte that proves the relay is up, and keeps the connection open
// without a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/CBenchSocket.h"

class CConnector;

class CHoldServer {
  public:
    explicit CHoldServer(unsigned nStallSeconds);
    ~CHoldServer();
    CHoldServer(const CHoldServer&) = delete;
    CHoldServer& operator=(const CHoldServer&) = delete;

    void Start();
    void Stop();
    unsigned GetPort() const { return m_nPort; }
    // Opens one relay to this server and proves it with a one-byte echo.
    std::unique_ptr<CBenchSocket> OpenRelay(const CConnector& connector) const;

    // Waits up to nSeconds for the far side of every held connection to
    // close, then closes them all; returns how many had been closed.
    size_t Release(unsigned nSeconds);

  private:
    void AcceptLoop();
    void Hold(std::unique_ptr<CBenchSocket> pSocket);

    unsigned m_nStallSeconds;
    CWSocket m_Listener;
    unsigned m_nPort = 0;
    std::thread m_Acceptor;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_Lock;
    std::vector<std::unique_ptr<CBenchSocket>> m_Held;
};
