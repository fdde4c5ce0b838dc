#include "socks/metrics/CMetricsPage.h"

#include "net/io/FormatText.h"
#include "socks/metrics/CMetrics.h"

namespace {

using EDirection = CMetrics::EDirection;
constexpr EDirection kDirections[] = {EDirection::ToRemote, EDirection::ToClient};

// Label values are the program's own words, which need no escapes.
template <typename TEnum, typename TName>
void ForEach(TName name, const auto& sample) {
    for (size_t i = 0; i < static_cast<size_t>(TEnum::Count); ++i) {
        sample(name(static_cast<TEnum>(i)), static_cast<TEnum>(i));
    }
}

}  // namespace

std::string CMetricsPage::Write(const CMetrics& metrics, const SProcess& process) {
    CMetricsPage page(metrics);
    page.WriteConnections();
    page.WriteRelays();
    page.WriteLookups();
    page.WriteReplyTimes();
    page.WriteUdp();
    page.WriteProcess(process);
    return std::move(page.m_sText);
}

void CMetricsPage::WriteConnections() {
    One("varnelsocks_connections_accepted_total", "counter",
        "Connections the listener accepted, refused ones included.", m_Metrics.Accepted());
    Describe("varnelsocks_refused_total", "counter",
             "Clients and requests turned away, by the reason of their Refused record.");
    ForEach<CMetrics::ERefusal>(CMetrics::RefusalName, [this](const char* pszName, auto eReason) {
        Sample("varnelsocks_refused_total", "reason", pszName, m_Metrics.RefusedFor(eReason));
    });
    One("varnelsocks_negotiations_in_progress", "gauge",
        "Clients accepted and not yet sent their SOCKS reply.", m_Metrics.Negotiating());
    One("varnelsocks_logins_failed_total", "counter", "User name and password logins not accepted.",
        m_Metrics.LoginsFailed());
}

void CMetricsPage::WriteRelays() {
    Describe("varnelsocks_relays_in_progress", "gauge",
             "Relays under way: CONNECT and BIND relays and UDP associations.");
    ForEach<CMetrics::ERelayKind>(CMetrics::RelayKindName, [this](const char* pszName, auto eKind) {
        Sample("varnelsocks_relays_in_progress", "kind", pszName, m_Metrics.Relaying(eKind));
    });
    Describe("varnelsocks_relayed_bytes_total", "counter",
             "Bytes relayed over TCP, toward the destination and toward the client.");
    for (const EDirection eDirection : kDirections) {
        Sample("varnelsocks_relayed_bytes_total", "direction", CMetrics::DirectionName(eDirection),
               m_Metrics.BytesRelayedTo(eDirection));
    }
}

void CMetricsPage::WriteLookups() {
    One("varnelsocks_lookups_started_total", "counter", "Name lookups of destinations started.",
        m_Metrics.LookupsStarted());
    One("varnelsocks_lookups_failed_total", "counter", "Name lookups that found no address.",
        m_Metrics.LookupsFailed());
    One("varnelsocks_lookups_in_progress", "gauge", "Name lookups under way.",
        m_Metrics.LookupsInProgress());
}

void CMetricsPage::WriteReplyTimes() {
    const char* pszName = "varnelsocks_accept_to_reply_seconds";
    Describe(pszName, "histogram", "Time from accepting a client to the end of its SOCKS reply.");
    const auto within = m_Metrics.RepliesWithin();
    for (size_t i = 0; i < CMetrics::REPLY_BUCKETS.size(); ++i) {
        m_sText += FormatText("%s_bucket{le=\"%g\"} %llu\n", pszName, CMetrics::REPLY_BUCKETS[i],
                              static_cast<unsigned long long>(within[i]));
    }
    m_sText += FormatText("%s_bucket{le=\"+Inf\"} %llu\n", pszName,
                          static_cast<unsigned long long>(within.back()));
    const uint64_t nMicroseconds = m_Metrics.ReplyMicroseconds();
    m_sText += FormatText("%s_sum %llu.%06llu\n", pszName,
                          static_cast<unsigned long long>(nMicroseconds / 1000000),
                          static_cast<unsigned long long>(nMicroseconds % 1000000));
    m_sText +=
        FormatText("%s_count %llu\n", pszName, static_cast<unsigned long long>(within.back()));
}

void CMetricsPage::WriteUdp() {
    Describe("varnelsocks_udp_datagrams_total", "counter",
             "UDP datagrams relayed, toward destinations and toward clients.");
    for (const EDirection eDirection : kDirections) {
        Sample("varnelsocks_udp_datagrams_total", "direction", CMetrics::DirectionName(eDirection),
               m_Metrics.UdpDatagrams(eDirection));
    }
    Describe("varnelsocks_udp_bytes_total", "counter",
             "Payload bytes of the UDP datagrams relayed, by direction.");
    for (const EDirection eDirection : kDirections) {
        Sample("varnelsocks_udp_bytes_total", "direction", CMetrics::DirectionName(eDirection),
               m_Metrics.UdpBytes(eDirection));
    }
    Describe("varnelsocks_udp_dropped_total", "counter", "UDP datagrams dropped, by reason.");
    ForEach<CMetrics::EUdpDrop>(CMetrics::UdpDropName, [this](const char* pszName, auto eReason) {
        Sample("varnelsocks_udp_dropped_total", "reason", pszName,
               m_Metrics.UdpDroppedFor(eReason));
    });
}

void CMetricsPage::WriteProcess(const SProcess& process) {
    One("varnelsocks_workers", "gauge", "Worker threads of the pool.", process.m_nWorkers);
    One("varnelsocks_workers_busy", "gauge", "Worker threads serving a client or a lookup.",
        process.m_nWorkersBusy);
    One("varnelsocks_event_threads", "gauge", "Event threads serving connections.",
        process.m_nEventThreads);
    One("varnelsocks_log_lines_lost_total", "counter", "Lines that could not be written.",
        process.m_nLogLinesLost);
    One("varnelsocks_reloads_total", "counter", "Reloads of the settings done.",
        m_Metrics.Reloads());
    One("varnelsocks_reloads_failed_total", "counter", "Reloads of the settings that failed.",
        m_Metrics.ReloadsFailed());
    One("varnelsocks_start_time_seconds", "gauge", "Start time of the process since 1970.",
        process.m_nStartTime);
    Describe("varnelsocks_build_info", "gauge", "The version of the running program.");
    m_sText += "varnelsocks_build_info{version=\"" + process.m_sVersion + "\"} 1\n";
}

void CMetricsPage::Describe(const char* pszName, const char* pszType, const char* pszHelp) {
    m_sText += FormatText("# HELP %s %s\n# TYPE %s %s\n", pszName, pszHelp, pszName, pszType);
}

void CMetricsPage::Sample(const char* pszName, uint64_t nValue) {
    m_sText += FormatText("%s %llu\n", pszName, static_cast<unsigned long long>(nValue));
}

void CMetricsPage::Sample(const char* pszName, const char* pszLabel, const char* pszLabelValue,
                          uint64_t nValue) {
    m_sText += FormatText("%s{%s=\"%s\"} %llu\n", pszName, pszLabel, pszLabelValue,
                          static_cast<unsigned long long>(nValue));
}

void CMetricsPage::One(const char* pszName, const char* pszType, const char* pszHelp,
                       uint64_t nValue) {
    Describe(pszName, pszType, pszHelp);
    Sample(pszName, nValue);
}
