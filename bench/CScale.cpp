#include "bench/CScale.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"
#include "bench/CProbe.h"
#include "bench/CTimes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors this process keeps for everything but the relays: its
// destinations, the clients beside the relays, the download.
constexpr unsigned GENERATOR_RESERVE = 2000;
// Descriptors the proxy keeps for the clients measured beside the relays.
constexpr unsigned PROXY_RESERVE = 200;
// This process holds each relay's client socket and its destination's.
constexpr unsigned GENERATOR_PER_RELAY = 2;
constexpr auto SETTLE = std::chrono::seconds(1);

std::string Format(const char* pszFormat, double a, double b = 0, double c = 0, double d = 0) {
    char szText[256];
    std::snprintf(szText, sizeof szText, pszFormat, a, b, c, d);
    return szText;
}

}  // namespace

CScale::CScale(const CBenchOptions& options, const CConnector& connector, CBenchmark& bench,
               CHoldServer& hold, unsigned nEchoPort)
    : m_Options(options),
      m_Connector(connector),
      m_Bench(bench),
      m_nEchoPort(nEchoPort),
      m_Relays(connector, hold) {}

bool CScale::ReadProxy(CProcessFigures& figures) const {
    return m_Options.m_nPid != 0 && CBenchPlatform::ReadProcessTree(m_Options.m_nPid, figures);
}

unsigned CScale::GetCap() const {
    const unsigned nOwnLimit = CBenchPlatform::GetDescriptorLimit();
    unsigned nCap =
        nOwnLimit > GENERATOR_RESERVE ? (nOwnLimit - GENERATOR_RESERVE) / GENERATOR_PER_RELAY : 0;
    const unsigned nProxyLimit = CBenchPlatform::GetDescriptorLimit(m_Options.m_nPid);
    const unsigned nProxyUsed = m_Idle.m_nDescriptors + PROXY_RESERVE;
    if (nProxyLimit > 0) {
        const unsigned nProxyCap =
            nProxyLimit > nProxyUsed
                ? static_cast<unsigned>(static_cast<double>(nProxyLimit - nProxyUsed) /
                                        std::max(1.0, m_dDescriptorsPerRelay))
                : 0;
        nCap = std::min(nCap, nProxyCap);
    }
    return nCap;
}

CResult CScale::Level(unsigned nRelays) {
    CResult result("scale");
    result.Add("level", nRelays);
    if (!m_bIdleRead && !(m_bIdleRead = ReadProxy(m_Idle))) {
        result.Fail("cannot read process " + std::to_string(m_Options.m_nPid), false);
        return result;
    }
    if (m_bFailed) {
        result.Fail("skipped after a level that failed", false);
        return result;
    }
    const unsigned nCap = GetCap();
    const unsigned nTarget = nRelays == 0 ? nCap : nRelays;
    result.Add("relays", nTarget);
    // Beyond the limits only this level fails: the next may be the most they allow.
    if (nTarget > nCap) {
        result.Fail(Format("beyond the descriptor limits, which allow about %.0f relays", nCap),
                    false);
        return result;
    }
    const auto start = Clock::now();
    m_Relays.OpenUpTo(nTarget, result);
    result.Add("opened", static_cast<double>(m_Relays.Count()));
    result.Add("open_seconds", std::chrono::duration<double>(Clock::now() - start).count());
    if (!result.m_bOk) {
        m_bFailed = true;
        result.m_sSummary =
            Format("%.0f relays opened of %.0f", static_cast<double>(m_Relays.Count()), nTarget);
        return result;
    }
    MeasureBeside(result);
    m_bFailed = !result.m_bOk;
    return result;
}

void CScale::MeasureBeside(CResult& result) {
    std::this_thread::sleep_for(SETTLE);
    CProcessFigures busy;
    if (!ReadProxy(busy)) {
        result.Fail("process " + std::to_string(m_Options.m_nPid) + " ended", false);
        return;
    }
    const auto nOpen = static_cast<double>(m_Relays.Count());
    const double dKibPerRelay =
        (static_cast<double>(busy.m_nRssKib) - static_cast<double>(m_Idle.m_nRssKib)) / nOpen;
    m_dDescriptorsPerRelay =
        (static_cast<double>(busy.m_nDescriptors) - static_cast<double>(m_Idle.m_nDescriptors)) /
        nOpen;
    result.Add("rss_idle_kib", static_cast<double>(m_Idle.m_nRssKib));
    result.Add("rss_kib", static_cast<double>(busy.m_nRssKib));
    result.Add("kib_per_relay", dKibPerRelay);
    result.Add("fds", busy.m_nDescriptors);
    result.Add("fds_per_relay", m_dDescriptorsPerRelay);
    result.Add("threads", busy.m_nThreads);
    result.Add("processes", busy.m_nProcesses);
    const CTimes replies = CProbe(m_Connector, m_nEchoPort).InARow(m_Options.m_nScaleClients);
    result.Add("clients", m_Options.m_nScaleClients);
    result.Add("client_failures", replies.Failures());
    if (replies.Count() > 0) {
        result.Add("reply_p50_ms", replies.Percentile(0.5) * 1000);
        result.Add("reply_p99_ms", replies.Percentile(0.99) * 1000);
    }
    const CResult bulk = m_Bench.Download(m_Options.m_nScaleBytes);
    for (const auto& [sName, dValue] : bulk.m_Figures) {
        if (sName == "mib_s") {
            result.Add("bulk_mib_s", dValue);
        }
    }
    if (replies.Failures() > 0) {
        result.Fail(std::to_string(replies.Failures()) +
                        " of the new clients failed, first: " + replies.FirstError(),
                    false);
    } else if (!bulk.m_bOk) {
        result.Fail("the download beside the relays: " + bulk.m_sError, bulk.m_bStall);
    }
    result.m_sSummary = Format("%.0f relays: RSS %.1f MiB (%.2f KiB per relay), ", nOpen,
                               static_cast<double>(busy.m_nRssKib) / 1024, dKibPerRelay) +
                        Format("%.0f descriptors (%.2f per relay), %.0f threads; ",
                               busy.m_nDescriptors, m_dDescriptorsPerRelay, busy.m_nThreads) +
                        Format("new clients' reply median %.2f ms, 99th percentile %.2f ms; ",
                               replies.Percentile(0.5) * 1000, replies.Percentile(0.99) * 1000) +
                        bulk.m_sSummary;
}

CResult CScale::Release() {
    return m_Relays.ReleaseInto("scale_release", m_Options.m_nStallSeconds + 5);
}
