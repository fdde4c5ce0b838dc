// The metrics page in the text format Prometheus reads: every sample under
// its metric's HELP and TYPE, counters named _total, the histogram's buckets
// cumulative up to +Inf, and each counter's value as it was moved.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "socks/metrics/CMetrics.h"
#include "socks/metrics/CMetricsPage.h"

namespace {

using ERefusal = CMetrics::ERefusal;
using EDirection = CMetrics::EDirection;

// Maps each sample, labels included, to its value as text. The split is at the last blank, so a
// blank inside a label value would stay in the key: a line ending in {reason="login_failed"} 0
// gives everything up to the brace as key and "0" as value. Of a sample listed twice only the last
// value is kept.
std::map<std::string, std::string> Samples(const std::string& sPage) {
    std::map<std::string, std::string> samples;
    std::istringstream lines(sPage);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        if (!sLine.empty() && sLine[0] != '#') {
            const size_t nSpace = sLine.rfind(' ');
            samples[sLine.substr(0, nSpace)] = sLine.substr(nSpace + 1);
        }
    }
    return samples;
}

// Gives the figures that come from the process and not from CMetrics. The four counts all differ,
// so two fields swapped on the page would show up in the expected values.
std::string PageOf(const CMetrics& metrics) {
    CMetricsPage::SProcess process;
    process.m_nWorkers = 20;
    process.m_nWorkersBusy = 3;
    process.m_nEventThreads = 2;
    process.m_nLogLinesLost = 1;
    process.m_nStartTime = 1700000000;
    process.m_sVersion = "1.2.3";
    return CMetricsPage::Write(metrics, process);
}

// Walks the page line by line. sHelp, sType and sKind hold what the latest HELP and TYPE lines
// said, and each sample is judged against them, so a sample placed under another metric's heading
// fails.
TEST(MetricsPageTest, EverySampleFollowsItsMetricsHelpAndType) {
    const std::string sPage = PageOf(CMetrics());
    std::istringstream lines(sPage);
    std::string sLine;
    std::string sHelp;
    std::string sType;
    std::string sKind;
    std::set<std::string> described;
    while (std::getline(lines, sLine)) {
        ASSERT_FALSE(sLine.empty());
        if (sLine.rfind("# HELP ", 0) == 0) {
            // Seven is the length of "# HELP "; the metric's name runs from there to the next
            // blank.
            sHelp = sLine.substr(7, sLine.find(' ', 7) - 7);
            EXPECT_TRUE(described.insert(sHelp).second) << "described twice: " << sHelp;
            continue;
        }
        if (sLine.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(sLine.substr(7));
            words >> sType >> sKind;
            EXPECT_EQ(sType, sHelp);
            // Comparing the two truths checks both directions: a counter must end in _total, and
            // nothing else may. The size test comes first because size() - 6 would wrap around for
            // a shorter name and make compare throw.
            EXPECT_EQ(sKind == "counter",
                      sType.size() > 6 && sType.compare(sType.size() - 6, 6, "_total") == 0)
                << sType;
            continue;
        }
        // The name ends at the brace of its labels or, without labels, at the blank before the
        // value.
        const std::string sName = sLine.substr(0, sLine.find_first_of("{ "));
        EXPECT_EQ(sName.rfind("varnelsocks_", 0), 0u) << sLine;
        // Only a histogram's samples add a suffix to the name its TYPE line gives; any other
        // sample must bear exactly that name.
        if (sKind == "histogram") {
            EXPECT_TRUE(sName == sType + "_bucket" || sName == sType + "_sum" ||
                        sName == sType + "_count")
                << sLine;
        } else {
            EXPECT_EQ(sName, sType) << sLine;
        }
    }
    // getline reads a last line with or without its line feed alike, so the closing one is checked
    // here.
    EXPECT_EQ(sPage.back(), '\n');
}

TEST(MetricsPageTest, CountersShowWhatWasCounted) {
    CMetrics metrics;
    metrics.ConnectionAccepted();
    metrics.ConnectionAccepted();
    metrics.Refused(ERefusal::PerAddressLimit);
    metrics.RelayBegan(CMetrics::ERelayKind::Bind);
    metrics.BytesRelayed(EDirection::ToClient, 98211);
    metrics.LookupStarted();
    metrics.LookupStarted();
    // The flag marks a failed lookup. Two started and one ended leaves one in progress, and that
    // one ended counts as failed.
    metrics.LookupEnded(true);
    metrics.UdpDatagramRelayed(EDirection::ToRemote, 12);
    metrics.UdpDatagramDropped(CMetrics::EUdpDrop::Stranger);
    const auto samples = Samples(PageOf(metrics));
    // The rows with "0" matter too: a label value that was never counted must still be on the
    // page.
    const std::map<std::string, std::string> expected = {
        {"varnelsocks_connections_accepted_total", "2"},
        {"varnelsocks_refused_total{reason=\"per_address_limit\"}", "1"},
        {"varnelsocks_refused_total{reason=\"login_failed\"}", "0"},
        {"varnelsocks_relays_in_progress{kind=\"bind\"}", "1"},
        {"varnelsocks_relays_in_progress{kind=\"connect\"}", "0"},
        {"varnelsocks_relayed_bytes_total{direction=\"to_client\"}", "98211"},
        {"varnelsocks_lookups_started_total", "2"},
        {"varnelsocks_lookups_failed_total", "1"},
        {"varnelsocks_lookups_in_progress", "1"},
        {"varnelsocks_udp_datagrams_total{direction=\"to_remote\"}", "1"},
        {"varnelsocks_udp_bytes_total{direction=\"to_remote\"}", "12"},
        {"varnelsocks_udp_dropped_total{reason=\"stranger\"}", "1"},
        {"varnelsocks_workers", "20"},
        {"varnelsocks_workers_busy", "3"},
        {"varnelsocks_event_threads", "2"},
        {"varnelsocks_log_lines_lost_total", "1"},
        {"varnelsocks_start_time_seconds", "1700000000"},
        {"varnelsocks_build_info{version=\"1.2.3\"}", "1"},
    };
    for (const auto& [sSample, sValue] : expected) {
        // Stops at a missing sample, since at() below would throw for it.
        ASSERT_EQ(samples.count(sSample), 1u) << sSample;
        EXPECT_EQ(samples.at(sSample), sValue) << sSample;
    }
}

// Times go in as microseconds and come out as seconds. Each bucket counts all replies up to its
// bound, so the counts never fall: 1 at 0.001, 2 from 0.0025 through 0.25, 3 from 0.5 through 5,
// and 4 at +Inf, which must equal _count. The sum is 60402001 microseconds, or 60.402001 seconds.
TEST(MetricsPageTest, ReplyTimesFillCumulativeBucketsUpToInfinity) {
    CMetrics metrics;
    metrics.Replied(1000);      // on the first bound: within it
    metrics.Replied(1001);      // just above it
    metrics.Replied(400000);    // 0.4 s
    metrics.Replied(60000000);  // a minute: above every bound
    const auto samples = Samples(PageOf(metrics));
    const std::string sName = "varnelsocks_accept_to_reply_seconds";
    const std::map<std::string, std::string> expected = {
        {"_bucket{le=\"0.001\"}", "1"},
        {"_bucket{le=\"0.0025\"}", "2"},
        {"_bucket{le=\"0.25\"}", "2"},
        {"_bucket{le=\"0.5\"}", "3"},
        {"_bucket{le=\"5\"}", "3"},
        {"_bucket{le=\"+Inf\"}", "4"},
        {"_count", "4"},
        {"_sum", "60.402001"},
    };
    for (const auto& [sSuffix, sValue] : expected) {
        ASSERT_EQ(samples.count(sName + sSuffix), 1u) << sSuffix;
        EXPECT_EQ(samples.at(sName + sSuffix), sValue) << sSuffix;
    }
}

}  // namespace
