// A destination on 127.0.0.1 with a free port, served by a fixed set of
// threads that each accept one connection and serve it until the far side
// closes: no thread is created per connection, so that the destinations
// keep up with any proxy's connection rate. Each subclass stops the server
// in its destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/CBenchSocket.h"

class CDestinationServer {
  public:
    // nThreads bounds the connections served at once; more wait to be accepted.
    CDestinationServer(size_t nBufferSize, unsigned nThreads);
    virtual ~CDestinationServer();
    CDestinationServer(const CDestinationServer&) = delete;
    CDestinationServer& operator=(const CDestinationServer&) = delete;

    void Start();
    // Ends every connection in progress and waits for the threads.
    void Stop();
    unsigned GetPort() const { return m_nPort; }

  protected:
    // Runs on a server thread; buffer has the configured size.
    virtual void Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) = 0;
    // Reads and discards until the far side closes.
    static void DrainUntilClosed(CBenchSocket& socket, std::vector<uint8_t>& buffer);

  private:
    void ServeLoop(size_t nSlot);
    bool IsStopping();
    // False once stopping; otherwise the slot holds the socket for Stop.
    bool Register(size_t nSlot, CBenchSocket* pSocket);

    size_t m_nBufferSize;
    CWSocket m_Listener;
    unsigned m_nPort = 0;
    std::vector<std::thread> m_Threads;
    std::mutex m_Lock;
    bool m_bStopping = false;
    // The connection each thread serves, or null.
    std::vector<CBenchSocket*> m_Serving;
};
