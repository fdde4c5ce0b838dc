#include "bench/CStreamLoad.h"

#include <algorithm>
#include <array>
#include <memory>

#include "bench/CBenchError.h"
#include "bench/CSinkServer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SDirectionInfo {
    CStreamLoad::EDirection m_Direction;
    const char* m_pszName;
    const char* m_pszTest;
};

constexpr std::array<SDirectionInfo, 3> DIRECTIONS{{
    {CStreamLoad::EDirection::Down, "down", "streams"},
    {CStreamLoad::EDirection::Up, "up", "streams_up"},
    {CStreamLoad::EDirection::Both, "both", "streams_both"},
}};

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

bool CStreamLoad::FromName(const std::string& sName, EDirection& direction) {
    for (const SDirectionInfo& info : DIRECTIONS) {
        if (sName == info.m_pszName) {
            direction = info.m_Direction;
            return true;
        }
    }
    return false;
}

const char* CStreamLoad::GetTest(EDirection direction) {
    return std::find_if(DIRECTIONS.begin(), DIRECTIONS.end(),
                        [direction](const auto& info) { return info.m_Direction == direction; })
        ->m_pszTest;
}

CStreamLoad::CStreamLoad(EDirection direction, unsigned nConnections, const CConnector& connector,
                         const CDestinationPorts& ports, size_t nBufferSize)
    : m_Direction(direction),
      m_Connector(connector),
      m_Ports(ports),
      m_nBufferSize(nBufferSize),
      m_Ready(nConnections),
      m_Finished(nConnections) {}

CStreamLoad::~CStreamLoad() {
    Join();
}

void CStreamLoad::Open(uint64_t nEach) {
    m_Threads.reserve(m_Finished.size());
    for (unsigned i = 0; i < m_Finished.size(); ++i) {
        m_Threads.emplace_back([this, i, nEach] { Connection(i, nEach); });
    }
    m_Ready.wait();
}

CStreamLoad::SFigures CStreamLoad::Run() {
    const auto start = Clock::now();
    Join();
    const auto [first, last] = std::minmax_element(m_Finished.begin(), m_Finished.end());
    return {Seconds(start, *first), Seconds(start, *last)};
}

void CStreamLoad::Join() {
    if (!m_bStarted) {
        m_bStarted = true;
        m_Go.count_down();
    }
    for (std::thread& thread : m_Threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void CStreamLoad::Connection(unsigned nIndex, uint64_t nEach) {
    const unsigned nPort = m_Direction == EDirection::Down ? m_Ports.m_nSource
                           : m_Direction == EDirection::Up ? m_Ports.m_nSink
                                                           : m_Ports.m_nEcho;
    std::unique_ptr<CBenchSocket> pSocket;
    try {
        pSocket = m_Connector.Open(nPort);
    } catch (const CBenchError& e) {
        m_Errors.Record(e);
    }
    m_Ready.count_down();
    m_Go.wait();
    if (!pSocket) {
        return;
    }
    try {
        Transfer(*pSocket, nEach);
        m_Finished[nIndex] = Clock::now();
    } catch (const CBenchError& e) {
        m_Errors.Record(e);
    }
}

void CStreamLoad::Transfer(CBenchSocket& socket, uint64_t nEach) const {
    if (m_Direction == EDirection::Up) {
        Upload(socket, nEach);
    } else if (m_Direction == EDirection::Both) {
        BothWays(socket, nEach);
    } else {
        std::vector<uint8_t> buffer(m_nBufferSize);
        socket.SendCount(nEach, "asking for the download");
        socket.ReceivePattern(nEach, buffer, "downloading");
    }
}

void CStreamLoad::Upload(CBenchSocket& socket, uint64_t nEach) const {
    socket.SendCount(nEach, "announcing the upload");
    socket.SendPattern(nEach, m_nBufferSize, "uploading");
    uint8_t nAck = 0;
    socket.ReceiveAll(&nAck, 1, "waiting for the upload to arrive");
    if (nAck != CSinkServer::ACK_GOOD) {
        throw CBenchError("uploading: the destination received wrong bytes", false);
    }
}

// A writer of its own sends while this thread reads the echo back; a
// failure on either side wakes the other.
void CStreamLoad::BothWays(CBenchSocket& socket, uint64_t nEach) const {
    CFirstError errors;
    std::thread writer([&] {
        try {
            socket.SendPattern(nEach, m_nBufferSize, "sending to the echo");
        } catch (const CBenchError& e) {
            errors.Record(e);
            socket.Shutdown();
        }
    });
    try {
        std::vector<uint8_t> buffer(m_nBufferSize);
        socket.ReceivePattern(nEach, buffer, "reading the echo");
    } catch (const CBenchError& e) {
        errors.Record(e);
        socket.Shutdown();
    }
    writer.join();
    errors.ThrowFirst();
}
