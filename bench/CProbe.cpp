#include "bench/CProbe.h"

#include <mutex>
#include <thread>
#include <vector>

#include "bench/CBenchError.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

CProbe::CProbe(const CConnector& connector, unsigned nEchoPort)
    : m_Connector(connector), m_nEchoPort(nEchoPort) {}

double CProbe::Once(uint8_t nByte) const {
    const auto start = Clock::now();
    const auto pSocket = m_Connector.Open(m_nEchoPort);
    const double dReply = Seconds(start, Clock::now());
    pSocket->SendAll(&nByte, 1, "probing with one byte");
    uint8_t nEcho = 0;
    pSocket->ReceiveAll(&nEcho, 1, "reading the probe's echo");
    if (nEcho != nByte) {
        throw CBenchError("the probe's byte came back changed", false);
    }
    return dReply;
}

CTimes CProbe::InARow(unsigned nClients) const {
    CTimes times;
    for (unsigned i = 0; i < nClients; ++i) {
        try {
            times.Add(Once(static_cast<uint8_t>(i)));
        } catch (const CBenchError& e) {
            times.AddFailure(e.what());
        }
    }
    times.Sort();
    return times;
}

CTimes CProbe::Every(std::chrono::milliseconds interval, double dSeconds) const {
    CTimes times;
    std::mutex lock;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(dSeconds));
    auto next = start;
    for (unsigned i = 0; next < end; ++i, next += interval) {
        std::this_thread::sleep_until(next);
        threads.emplace_back([&, i] {
            try {
                const double dReply = Once(static_cast<uint8_t>(i));
                const std::lock_guard<std::mutex> guard(lock);
                times.Add(dReply);
            } catch (const CBenchError& e) {
                const std::lock_guard<std::mutex> guard(lock);
                times.AddFailure(e.what());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    times.Sort();
    return times;
}

double CProbe::UntilServed(std::chrono::milliseconds interval, double dSeconds) const {
    const auto start = Clock::now();
    for (auto next = start; Seconds(start, next) < dSeconds; next += interval) {
        std::this_thread::sleep_until(next);
        try {
            Once(0);
            return Seconds(start, Clock::now());
        } catch (const CBenchError&) {
            // Not yet.
        }
    }
    return -1;
}
