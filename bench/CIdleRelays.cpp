#include "bench/CIdleRelays.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

#include "bench/CFirstError.h"

namespace {

constexpr size_t OPENERS = 8;

}  // namespace

CIdleRelays::CIdleRelays(const CConnector& connector, CHoldServer& hold)
    : m_Connector(connector), m_Hold(hold) {}

void CIdleRelays::OpenUpTo(size_t nRelays, CResult& result) {
    const size_t nMissing = nRelays > m_Held.size() ? nRelays - m_Held.size() : 0;
    const size_t nOpeners = std::clamp<size_t>(nMissing, 1, OPENERS);
    std::vector<std::vector<std::unique_ptr<CBenchSocket>>> opened(nOpeners);
    CFirstError errors;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < nOpeners; ++i) {
        threads.emplace_back([&, i] {
            const size_t nShare = nMissing / nOpeners + (i < nMissing % nOpeners ? 1 : 0);
            try {
                for (size_t k = 0; k < nShare; ++k) {
                    opened[i].push_back(m_Hold.OpenRelay(m_Connector));
                }
            } catch (const CBenchError& e) {
                errors.Record(e);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (auto& each : opened) {
        std::move(each.begin(), each.end(), std::back_inserter(m_Held));
    }
    errors.ApplyTo(result);
}

size_t CIdleRelays::Release(unsigned nSeconds) {
    m_Held.clear();
    return m_Hold.Release(nSeconds);
}

CResult CIdleRelays::ReleaseInto(const char* pszTest, unsigned nSeconds) {
    CResult result(pszTest);
    const size_t nOpened = Count();
    const size_t nReleased = Release(nSeconds);
    result.Add("opened", static_cast<double>(nOpened));
    result.Add("released", static_cast<double>(nReleased));
    if (nReleased < nOpened) {
        result.Fail(std::to_string(nOpened - nReleased) +
                        " relays still open towards the destination after their clients closed",
                    false);
    }
    result.m_sSummary = std::to_string(nReleased) + " of " + std::to_string(nOpened) +
                        " relays closed on both sides";
    return result;
}
