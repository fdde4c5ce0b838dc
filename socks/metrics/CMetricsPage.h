// The metrics page in the text format that Prometheus scrapes (version
// 0.0.4): every counter of CMetrics and the figures of the running process,
// each with its HELP and TYPE lines, under the varnelsocks_ prefix.
#pragma once

#include <cstdint>
#include <string>

class CMetrics;

class CMetricsPage {
  public:
    // What the process knows beside the counters, read as the page is made.
    struct SProcess {
        uint32_t m_nWorkers = 0;
        uint32_t m_nWorkersBusy = 0;
        uint32_t m_nEventThreads = 0;
        uint64_t m_nLogLinesLost = 0;
        uint64_t m_nStartTime = 0;  // seconds since 1970
        std::string m_sVersion;
    };

    static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    static std::string Write(const CMetrics& metrics, const SProcess& process);

  private:
    explicit CMetricsPage(const CMetrics& metrics) : m_Metrics(metrics) {}

    void WriteConnections();
    void WriteRelays();
    void WriteLookups();
    void WriteReplyTimes();
    void WriteUdp();
    void WriteProcess(const SProcess& process);
    // The HELP and TYPE lines of a metric.
    void Describe(const char* pszName, const char* pszType, const char* pszHelp);
    void Sample(const char* pszName, uint64_t nValue);
    void Sample(const char* pszName, const char* pszLabel, const char* pszLabelValue,
                uint64_t nValue);
    void One(const char* pszName, const char* pszType, const char* pszHelp, uint64_t nValue);

    const CMetrics& m_Metrics;
    std::string m_sText;
};
