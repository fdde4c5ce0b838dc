// A UDP destination on 127.0.0.1 with a free port: one thread sends every
// datagram back to where it came from.
#pragma once

#include <atomic>
#include <thread>

#include "net/socket/CWSocket.h"

class CUdpEchoServer {
  public:
    CUdpEchoServer();
    ~CUdpEchoServer();
    CUdpEchoServer(const CUdpEchoServer&) = delete;
    CUdpEchoServer& operator=(const CUdpEchoServer&) = delete;

    void Start();
    unsigned GetPort() const { return m_nPort; }

  private:
    void Serve();

    CWSocket m_Socket;
    unsigned m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::thread m_Thread;
};
