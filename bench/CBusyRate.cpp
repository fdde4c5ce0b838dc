#include "bench/CBusyRate.h"

#include <chrono>
#include <thread>

#include "bench/CBenchPlatform.h"
#include "bench/CProcessFigures.h"

namespace {

constexpr const char* TEST = "rate_beside";
// Descriptors this process keeps for its destinations and the clients of
// the rate beside the relays.
constexpr unsigned GENERATOR_RESERVE = 2000;
// Descriptors the proxy keeps for the clients of the rate.
constexpr unsigned PROXY_RESERVE = 500;
// Each relay holds its client's socket and the destination's here, and at
// least as many in the proxy.
constexpr unsigned PER_RELAY = 2;
// Lets the proxy finish its work on the relays just opened.
constexpr auto SETTLE = std::chrono::seconds(1);

}  // namespace

CBusyRate::CBusyRate(const CBenchOptions& options, const CConnector& connector, CBenchmark& bench,
                     CHoldServer& hold)
    : m_Options(options), m_Bench(bench), m_Relays(connector, hold) {}

bool CBusyRate::Fits(unsigned nRelays, std::string& sWhy) const {
    const unsigned nOwnLimit = CBenchPlatform::GetDescriptorLimit();
    if (nOwnLimit > 0 && nOwnLimit < GENERATOR_RESERVE + PER_RELAY * nRelays) {
        sWhy = "beyond this process's descriptor limit of " + std::to_string(nOwnLimit);
        return false;
    }
    CProcessFigures proxy;
    const unsigned nProxyLimit =
        m_Options.m_nPid != 0 ? CBenchPlatform::GetDescriptorLimit(m_Options.m_nPid) : 0;
    if (nProxyLimit > 0 && CBenchPlatform::ReadProcessTree(m_Options.m_nPid, proxy) &&
        nProxyLimit < proxy.m_nDescriptors + PROXY_RESERVE + PER_RELAY * nRelays) {
        sWhy = "beyond the proxy's descriptor limit of " + std::to_string(nProxyLimit);
        return false;
    }
    return true;
}

std::vector<CResult> CBusyRate::Failed(unsigned nRelays, const std::string& sError,
                                       bool bStall) const {
    std::vector<CResult> results;
    for (const unsigned nClients : m_Options.m_RateClients) {
        CResult& result = results.emplace_back(TEST);
        result.Add("clients", nClients);
        result.Add("relays", nRelays);
        result.Add("opened", static_cast<double>(m_Relays.Count()));
        result.Fail(sError, bStall);
    }
    return results;
}

std::vector<CResult> CBusyRate::Level(unsigned nRelays) {
    std::string sWhy;
    if (m_bFailed) {
        return Failed(nRelays, "skipped after a level that failed", false);
    }
    if (!Fits(nRelays, sWhy)) {
        m_bFailed = true;
        return Failed(nRelays, sWhy, false);
    }
    CResult opening(TEST);
    m_Relays.OpenUpTo(nRelays, opening);
    if (!opening.m_bOk) {
        m_bFailed = true;
        return Failed(nRelays, "opening the relays: " + opening.m_sError, opening.m_bStall);
    }
    std::this_thread::sleep_for(SETTLE);
    std::vector<CResult> results;
    for (const unsigned nClients : m_Options.m_RateClients) {
        CResult& result = results.emplace_back(m_Bench.Rate(nClients, TEST));
        result.Add("relays", nRelays);
        result.m_sSummary = "beside " + std::to_string(nRelays) + " relays, " + result.m_sSummary;
    }
    return results;
}

CResult CBusyRate::Release() {
    return m_Relays.ReleaseInto("rate_beside_release", m_Options.m_nStallSeconds + 5);
}
