// Bulk transfers on many connections at once, one way or both: each
// connection is opened on a thread of its own, and all start together, so
// that the figure is the proxy's share-out among them rather than its
// connection set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/CBenchSocket.h"
#include "bench/CConnector.h"
#include "bench/CDestinationPorts.h"
#include "bench/CFirstError.h"
#include "bench/CResult.h"

class CStreamLoad {
  public:
    // Down from the source, up to the sink, or both ways at once through
    // the echo.
    enum class EDirection { Down, Up, Both };

    struct SFigures {
        double m_dFirstSeconds = 0;  // from the start until the first connection is done
        double m_dLastSeconds = 0;   // until the last one is
    };

    // False for a name that is none of down, up and both.
    static bool FromName(const std::string& sName, EDirection& direction);
    // The test its results are named by; the download keeps the name
    // "streams" it had before the other directions.
    static const char* GetTest(EDirection direction);

    CStreamLoad(EDirection direction, unsigned nConnections, const CConnector& connector,
                const CDestinationPorts& ports, size_t nBufferSize);
    ~CStreamLoad();
    CStreamLoad(const CStreamLoad&) = delete;
    CStreamLoad& operator=(const CStreamLoad&) = delete;

    // Opens every connection; returns once each is open or has failed.
    void Open(uint64_t nEach);
    // Starts every transfer at once and waits for the last to end.
    SFigures Run();
    // The first failure of any connection, if there was one.
    void ApplyErrorsTo(CResult& result) { m_Errors.ApplyTo(result); }

  private:
    void Connection(unsigned nIndex, uint64_t nEach);
    void Transfer(CBenchSocket& socket, uint64_t nEach) const;
    void Upload(CBenchSocket& socket, uint64_t nEach) const;
    void BothWays(CBenchSocket& socket, uint64_t nEach) const;
    void Join();

    EDirection m_Direction;
    const CConnector& m_Connector;
    CDestinationPorts m_Ports;
    size_t m_nBufferSize;
    CFirstError m_Errors;
    std::latch m_Ready;
    std::latch m_Go{1};
    bool m_bStarted = false;
    std::vector<std::chrono::steady_clock::time_point> m_Finished;
    std::vector<std::thread> m_Threads;
};
