// varnelbench: measures a SOCKS proxy on this machine against destinations
// of its own, or the same destinations directly for the baseline.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "bench/CAnswerServer.h"
#include "bench/CAttack.h"
#include "bench/CBenchError.h"
#include "bench/CBenchOptions.h"
#include "bench/CBenchPlatform.h"
#include "bench/CBenchmark.h"
#include "bench/CBlackholeServer.h"
#include "bench/CBusyRate.h"
#include "bench/CConnector.h"
#include "bench/CEchoServer.h"
#include "bench/CHoldServer.h"
#include "bench/CReport.h"
#include "bench/CScale.h"
#include "bench/CSinkServer.h"
#include "bench/CSourceServer.h"
#include "bench/CStreamLoad.h"
#include "bench/CUdpEchoServer.h"
#include "net/socket/CWSocketException.h"

namespace {

constexpr unsigned DESTINATION_SPARE = 8;
constexpr unsigned PROBES_AT_ONCE = 32;

bool RunsStreams(const CBenchOptions& options, CStreamLoad::EDirection wanted) {
    CStreamLoad::EDirection direction{};
    for (const std::string& sName : options.m_StreamDirections) {
        if (CStreamLoad::FromName(sName, direction) && direction == wanted) {
            return true;
        }
    }
    return false;
}

void RunStreams(const CBenchOptions& options, CBenchmark& bench, CReport& report) {
    for (const std::string& sName : options.m_StreamDirections) {
        CStreamLoad::EDirection direction{};
        CStreamLoad::FromName(sName, direction);
        for (const unsigned nConnections : options.m_Streams) {
            report.Print(bench.Streams(direction, nConnections));
        }
    }
}

void RunRates(const CBenchOptions& options, CBenchmark& bench, CReport& report) {
    for (const unsigned nClients : options.m_RateClients) {
        report.Print(bench.Rate(nClients));
    }
    for (const unsigned nPace : options.m_RatePaces) {
        for (const unsigned nClients : options.m_RateClients) {
            report.Print(bench.PacedRate(nClients, nPace));
        }
    }
}

// The rate beside idle relays, then open relays by the thousand, then the
// attacks: each holds connections for a while.
void RunLoads(const CBenchOptions& options, const CConnector& connector, CBenchmark& bench,
              CHoldServer& hold, unsigned nEchoPort, CReport& report) {
    if (options.Runs("rate") && !options.m_RateBesideRelays.empty()) {
        CBusyRate busy(options, connector, bench, hold);
        for (const unsigned nRelays : options.m_RateBesideRelays) {
            for (const CResult& result : busy.Level(nRelays)) {
                report.Print(result);
            }
        }
        report.Print(busy.Release());
    }
    if (options.Runs("scale") && (options.m_bDirect || options.m_nPid == 0)) {
        report.Note("scale: skipped, it needs a proxy and its --pid");
    } else if (options.Runs("scale")) {
        CScale scale(options, connector, bench, hold, nEchoPort);
        for (const unsigned nRelays : options.m_ScaleRelays) {
            report.Print(scale.Level(nRelays));
        }
        report.Print(scale.Release());
    }
    if (options.Runs("attack") && options.m_bDirect) {
        report.Note("attack: skipped, an attack needs a proxy");
    } else if (options.Runs("attack")) {
        for (const std::string& sName : options.m_Attacks) {
            CAttack::EKind kind{};
            CAttack::FromName(sName, kind);
            report.Print(bench.Attack(kind));
        }
    }
}

void RunAll(const CBenchOptions& options, CBenchmark& bench, CReport& report) {
    if (options.Runs("memory")) {
        if (options.m_nPid != 0) {
            report.Print(bench.Memory());
        } else {
            report.Note("memory: skipped, no --pid given");
        }
    }
    // The echo right after the download, so that the two figures compared
    // with each other see the machine in the same state.
    if (options.Runs("download")) {
        report.Print(bench.Download());
    }
    if (options.Runs("echo")) {
        report.Print(bench.Echo());
    }
    if (options.Runs("upload")) {
        report.Print(bench.Upload());
    }
    if (options.Runs("streams")) {
        RunStreams(options, bench, report);
    }
    if (options.Runs("rate")) {
        RunRates(options, bench, report);
    }
    if (options.Runs("udp")) {
        for (const unsigned nSize : options.m_UdpSizes) {
            report.Print(bench.Udp(nSize));
        }
    }
    if (options.Runs("bind") && options.m_bDirect) {
        report.Note("bind: skipped, a BIND needs a proxy");
    } else if (options.Runs("bind")) {
        for (const unsigned nClients : options.m_BindClients) {
            report.Print(bench.Bind(nClients));
        }
    }
}

int Run(const CBenchOptions& options) {
    CReport report(options.m_sLabel);
    const CConnector connector(options);
    // Room for every connection a measurement holds at once, and for
    // onward connections that a proxy closes a little after its client.
    const unsigned nStreams = *std::max_element(options.m_Streams.begin(), options.m_Streams.end());
    const unsigned nClients =
        *std::max_element(options.m_RateClients.begin(), options.m_RateClients.end());
    const unsigned nUploads = RunsStreams(options, CStreamLoad::EDirection::Up) ? nStreams : 0;
    const unsigned nEchoes = RunsStreams(options, CStreamLoad::EDirection::Both) ? nStreams : 0;
    CSourceServer source(options.m_nBufferSize, nStreams + DESTINATION_SPARE);
    CSinkServer sink(options.m_nBufferSize, nUploads + DESTINATION_SPARE);
    // Room for the probes that overlap while a proxy is slow to answer.
    CEchoServer echo(options.m_nBufferSize, nEchoes + DESTINATION_SPARE + PROBES_AT_ONCE);
    CAnswerServer answer(options.m_nBufferSize, 2 * nClients + DESTINATION_SPARE);
    CHoldServer hold(options.m_nStallSeconds);
    CUdpEchoServer udpEcho;
    source.Start();
    sink.Start();
    echo.Start();
    answer.Start();
    hold.Start();
    udpEcho.Start();
    CDestinationPorts ports{source.GetPort(), sink.GetPort(), echo.GetPort(), answer.GetPort(),
                            udpEcho.GetPort()};
    CBlackholeServer blackhole;
    if (options.Runs("attack") && !options.m_bDirect) {
        blackhole.Start();
        ports.m_nBlackhole = blackhole.GetPort();
    }
    CBenchmark bench(options, connector, ports, hold);
    try {
        RunAll(options, bench, report);
        RunLoads(options, connector, bench, hold, echo.GetPort(), report);
    } catch (const std::exception& e) {
        report.Note(std::string("aborted: ") + e.what());
        return 1;
    }
    return report.AllOk() ? 0 : 1;
}

}  // namespace

// Exit code 2 stands for unusable options, 1 for a failed or aborted run, 0 for success.
int main(int argc, char** argv) {
    CBenchOptions options;
    std::string sError;
    if (!options.Parse(argc, argv, sError)) {
        std::fprintf(stderr, "varnelbench: %s\n%s", sError.c_str(), CBenchOptions::Usage());
        return 2;
    }
    // Comes before Run, which opens the sockets that need the descriptors.
    CBenchPlatform::RaiseDescriptorLimit();
    try {
        return Run(options);
    } catch (const CBenchError& e) {
        std::fprintf(stderr, "varnelbench: %s\n", e.what());
    } catch (const CWSocketException& e) {
        // Reached for instance when the UDP echo cannot create or bind its socket.
        std::fprintf(stderr, "varnelbench: cannot start the destinations, error %d\n",
                     e.m_nErrorCode);
    }
    return 1;
}
