#include "bench/CPacedRate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/CFirstError.h"
#include "bench/CPaceSchedule.h"
#include "bench/CTimes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A little time to start every client before the first cycle is due.
constexpr auto LEAD = std::chrono::milliseconds(20);

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

struct STimes {
    std::vector<double> m_Own;  // from the cycle's start
    std::vector<double> m_Due;  // from when it was due
};

std::vector<double> Sorted(const std::vector<STimes>& times, std::vector<double> STimes::*pWhich) {
    std::vector<double> all;
    for (const STimes& each : times) {
        all.insert(all.end(), (each.*pWhich).begin(), (each.*pWhich).end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace

CPacedRate::CPacedRate(unsigned nClients, double dPerSecond, double dSeconds,
                       std::function<void(uint8_t)> cycle)
    : m_nClients(nClients),
      m_dPerSecond(dPerSecond),
      m_dSeconds(dSeconds),
      m_Cycle(std::move(cycle)) {}

CResult CPacedRate::Run(const char* pszTest) const {
    const CPaceSchedule schedule(m_dPerSecond, m_nClients, m_dSeconds);
    CFirstError errors;
    std::vector<STimes> times(m_nClients);
    std::vector<std::thread> threads;
    threads.reserve(m_nClients);
    const Clock::time_point start = Clock::now() + LEAD;
    for (unsigned i = 0; i < m_nClients; ++i) {
        threads.emplace_back([&, i] {
            for (uint64_t k = 0; k < schedule.GetCount(i); ++k) {
                const Clock::time_point due = start + schedule.GetOffset(i, k);
                std::this_thread::sleep_until(due);
                const Clock::time_point begin = Clock::now();
                try {
                    m_Cycle(static_cast<uint8_t>(i));
                    const Clock::time_point end = Clock::now();
                    times[i].m_Own.push_back(Seconds(begin, end));
                    times[i].m_Due.push_back(Seconds(due, end));
                } catch (const CBenchError& e) {
                    errors.Record(e);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double dTook = Seconds(start, Clock::now());
    const std::vector<double> own = Sorted(times, &STimes::m_Own);
    const std::vector<double> due = Sorted(times, &STimes::m_Due);
    const double dRate = static_cast<double>(own.size()) / dTook;
    CResult result(pszTest);
    result.Add("clients", m_nClients);
    result.Add("pace", m_dPerSecond);
    result.Add("connections", static_cast<double>(own.size()));
    result.Add("seconds", dTook);
    result.Add("per_s", dRate);
    result.Add("p50_ms", CTimes::Percentile(own, 0.5) * 1000);
    result.Add("p99_ms", CTimes::Percentile(own, 0.99) * 1000);
    result.Add("due_p50_ms", CTimes::Percentile(due, 0.5) * 1000);
    result.Add("due_p99_ms", CTimes::Percentile(due, 0.99) * 1000);
    result.Add("errors", errors.Count());
    errors.ApplyTo(result);
    char szSummary[256];
    std::snprintf(szSummary, sizeof szSummary,
                  "%u clients at %.0f/s: %.0f connections/s, median %.2f ms, 99th percentile "
                  "%.2f ms (%.2f ms from when due)",
                  m_nClients, m_dPerSecond, dRate, CTimes::Percentile(own, 0.5) * 1000,
                  CTimes::Percentile(own, 0.99) * 1000, CTimes::Percentile(due, 0.99) * 1000);
    result.m_sSummary = szSummary;
    return result;
}
