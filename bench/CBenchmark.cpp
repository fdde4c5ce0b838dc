#include "bench/CBenchmark.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include "bench/CBenchError.h"
#include "bench/CFirstError.h"
#include "bench/CIdleRelays.h"
#include "bench/CPacedRate.h"
#include "bench/CProbe.h"
#include "bench/CSinkServer.h"
#include "bench/CTimes.h"
#include "bench/CUdpLoad.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double MIB = 1024.0 * 1024.0;
// Lets the proxy finish its work on relays just opened or just closed.
constexpr auto SETTLE = std::chrono::seconds(1);
constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(100);
// An attack's effects may outlast it by a connect time-out and then some.
constexpr double RECOVERY_SECONDS = 30;

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// All arguments are doubles, so the format may use only floating-point conversions, even for
// counts ("%.0f"). Unused arguments are ignored, and text beyond 255 characters is cut off.
std::string Format(const char* pszFormat, double a, double b = 0, double c = 0, double d = 0) {
    char szText[256];
    std::snprintf(szText, sizeof szText, pszFormat, a, b, c, d);
    return szText;
}

}  // namespace

CBenchmark::CBenchmark(const CBenchOptions& options, const CConnector& connector,
                       const CDestinationPorts& ports, CHoldServer& hold)
    : m_Options(options), m_Connector(connector), m_Ports(ports), m_Hold(hold) {}

bool CBenchmark::ReadProxy(CProcessFigures& figures) const {
    // False without --pid, in which case callers leave out the CPU figures.
    return m_Options.m_nPid != 0 && CBenchPlatform::ReadProcessTree(m_Options.m_nPid, figures);
}

// Appends to the summary, so callers set its opening words first. pBefore is null when the proxy
// could not be read at the start. 1 GiB in 2 seconds gives 512 MiB/s.
void CBenchmark::AddThroughput(CResult& result, uint64_t nBytes, double dSeconds,
                               const CProcessFigures* pBefore) const {
    const double dRate = dSeconds > 0 ? static_cast<double>(nBytes) / MIB / dSeconds : 0;
    result.Add("bytes", static_cast<double>(nBytes));
    result.Add("seconds", dSeconds);
    result.Add("mib_s", dRate);
    result.m_sSummary += Format("%.0f MiB in %.2f s: %.1f MiB/s", static_cast<double>(nBytes) / MIB,
                                dSeconds, dRate);
    CProcessFigures after;
    if (pBefore != nullptr && ReadProxy(after)) {
        // CPU time is a running total per process, so the cost of the run is the difference
        // between the two readings.
        const double dCpu = after.m_dCpuSeconds - pBefore->m_dCpuSeconds;
        result.Add("proxy_cpu_s", dCpu);
        result.m_sSummary += Format(", proxy CPU %.2f s", dCpu);
    }
}

CResult CBenchmark::Download() {
    return Download(m_Options.m_nBytes);
}

CResult CBenchmark::Download(uint64_t nBytes) {
    CResult result("download");
    result.Add("connections", 1);
    std::vector<uint8_t> buffer(m_Options.m_nBufferSize);
    try {
        const auto pSocket = m_Connector.Open(m_Ports.m_nSource);
        CProcessFigures before;
        const bool bCpu = ReadProxy(before);
        const auto start = Clock::now();
        pSocket->SendCount(nBytes, "asking for the download");
        pSocket->ReceivePattern(nBytes, buffer, "downloading");
        const double dSeconds = Seconds(start, Clock::now());
        result.m_sSummary = "1 connection, ";
        AddThroughput(result, nBytes, dSeconds, bCpu ? &before : nullptr);
    } catch (const CBenchError& e) {
        result.Fail(e);
    }
    return result;
}

CResult CBenchmark::Upload() {
    CResult result("upload");
    result.Add("connections", 1);
    try {
        const auto pSocket = m_Connector.Open(m_Ports.m_nSink);
        CProcessFigures before;
        const bool bCpu = ReadProxy(before);
        const auto start = Clock::now();
        pSocket->SendCount(m_Options.m_nBytes, "announcing the upload");
        pSocket->SendPattern(m_Options.m_nBytes, m_Options.m_nBufferSize, "uploading");
        uint8_t nAck = 0;
        pSocket->ReceiveAll(&nAck, 1, "waiting for the upload to arrive");
        const double dSeconds = Seconds(start, Clock::now());
        if (nAck != CSinkServer::ACK_GOOD) {
            throw CBenchError("uploading: the destination received wrong bytes", false);
        }
        result.m_sSummary = "1 connection, ";
        AddThroughput(result, m_Options.m_nBytes, dSeconds, bCpu ? &before : nullptr);
    } catch (const CBenchError& e) {
        result.Fail(e);
    }
    return result;
}

CResult CBenchmark::Streams(CStreamLoad::EDirection direction, unsigned nConnections) {
    CResult result(CStreamLoad::GetTest(direction));
    result.Add("connections", nConnections);
    const uint64_t nEach = m_Options.m_nStreamBytes / nConnections;
    CStreamLoad load(direction, nConnections, m_Connector, m_Ports, m_Options.m_nBufferSize);
    load.Open(nEach);
    CProcessFigures before;
    const bool bCpu = ReadProxy(before);
    const CStreamLoad::SFigures figures = load.Run();
    load.ApplyErrorsTo(result);
    if (!result.m_bOk) {
        return result;
    }
    result.m_sSummary = std::to_string(nConnections) + " connections, " +
                        (direction == CStreamLoad::EDirection::Up     ? "upload, "
                         : direction == CStreamLoad::EDirection::Both ? "both ways at once, "
                                                                      : "");
    AddThroughput(result, nEach * nConnections, figures.m_dLastSeconds, bCpu ? &before : nullptr);
    // How evenly the proxy shares: the first to finish against the last.
    result.Add("first_done_s", figures.m_dFirstSeconds);
    if (direction == CStreamLoad::EDirection::Both) {
        // The proxy's CPU per GiB counts what it moved both ways.
        result.Add("relayed_bytes", 2.0 * static_cast<double>(nEach * nConnections));
    }
    return result;
}

CResult CBenchmark::Echo() {
    CResult result("echo");
    result.Add("connections", 1);
    try {
        const auto pSocket = m_Connector.Open(m_Ports.m_nEcho);
        CProcessFigures before;
        const bool bCpu = ReadProxy(before);
        CFirstError errors;
        const auto start = Clock::now();
        std::thread writer([&] {
            try {
                pSocket->SendPattern(m_Options.m_nEchoBytes, m_Options.m_nBufferSize,
                                     "sending to the echo");
            } catch (const CBenchError& e) {
                errors.Record(e);
                pSocket->Shutdown();
            }
        });
        try {
            std::vector<uint8_t> buffer(m_Options.m_nBufferSize);
            pSocket->ReceivePattern(m_Options.m_nEchoBytes, buffer, "reading the echo");
        } catch (const CBenchError& e) {
            errors.Record(e);
            pSocket->Shutdown();
        }
        writer.join();
        const double dSeconds = Seconds(start, Clock::now());
        errors.ApplyTo(result);
        if (result.m_bOk) {
            result.m_sSummary = "both ways at once, ";
            AddThroughput(result, m_Options.m_nEchoBytes, dSeconds, bCpu ? &before : nullptr);
        }
    } catch (const CBenchError& e) {
        result.Fail(e);
    }
    return result;
}

CResult CBenchmark::Repeat(const char* pszTest, const char* pszCounted, unsigned nClients,
                           double dSeconds, const std::function<void(uint8_t)>& cycle) const {
    CResult result(pszTest);
    result.Add("clients", nClients);
    CFirstError errors;
    std::latch ready(nClients);
    std::latch go(1);
    std::vector<std::vector<double>> latencies(nClients);
    std::vector<std::thread> threads;
    threads.reserve(nClients);
    Clock::time_point deadline;
    for (unsigned i = 0; i < nClients; ++i) {
        threads.emplace_back([&, i] {
            ready.count_down();
            go.wait();
            const Clock::time_point end = deadline;
            for (Clock::time_point begin = Clock::now(); begin < end; begin = Clock::now()) {
                try {
                    cycle(static_cast<uint8_t>(i));
                    latencies[i].push_back(Seconds(begin, Clock::now()));
                } catch (const CBenchError& e) {
                    errors.Record(e);
                }
            }
        });
    }
    ready.wait();
    const auto start = Clock::now();
    deadline = start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    go.count_down();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double dTook = Seconds(start, Clock::now());
    std::vector<double> all;
    for (const auto& each : latencies) {
        all.insert(all.end(), each.begin(), each.end());
    }
    std::sort(all.begin(), all.end());
    const double dRate = static_cast<double>(all.size()) / dTook;
    result.Add(pszCounted, static_cast<double>(all.size()));
    result.Add("seconds", dTook);
    result.Add("per_s", dRate);
    result.Add("p50_ms", CTimes::Percentile(all, 0.5) * 1000);
    result.Add("p99_ms", CTimes::Percentile(all, 0.99) * 1000);
    result.Add("errors", errors.Count());
    errors.ApplyTo(result);
    result.m_sSummary = Format(("%.0f clients, %.0f " + std::string(pszCounted) +
                                "/s, median %.2f ms, 99th percentile %.2f ms")
                                   .c_str(),
                               nClients, dRate, CTimes::Percentile(all, 0.5) * 1000,
                               CTimes::Percentile(all, 0.99) * 1000);
    return result;
}

CResult CBenchmark::Rate(unsigned nClients, const char* pszTest) {
    return Repeat(pszTest, "connections", nClients, m_Options.m_dRateSeconds,
                  [this](uint8_t nByte) { AnswerOnce(nByte); });
}

CResult CBenchmark::PacedRate(unsigned nClients, double dPerSecond) {
    const CPacedRate paced(nClients, dPerSecond, m_Options.m_dRateSeconds,
                           [this](uint8_t nByte) { AnswerOnce(nByte); });
    return paced.Run("rate_paced");
}

void CBenchmark::AnswerOnce(uint8_t nByte) const {
    const auto pSocket = m_Connector.Open(m_Ports.m_nAnswer);
    pSocket->SendAll(&nByte, 1, "sending one byte");
    pSocket->ReceiveAll(&nByte, 1, "reading its echo");
    if (pSocket->ReceiveSome(&nByte, 1, "waiting for the close") != 0) {
        throw CBenchError("more than the one byte came back", false);
    }
}

CResult CBenchmark::Bind(unsigned nClients) {
    return Repeat("bind", "binds", nClients, m_Options.m_dBindSeconds,
                  [this](uint8_t nByte) { BindOnce(nByte); });
}

// The peer closes first, so that the proxy's accepted socket does not wait
// out TIME_WAIT on a port it must hand out again; the end of the client's
// stream (a close, or a half-close passed on) ends the cycle.
void CBenchmark::BindOnce(uint8_t nByte) const {
    sockaddr_in announced{};
    // The proxy reports in announced where it listens for the peer, and the peer then connects to
    // that address itself.
    const auto pClient = m_Connector.Bind(announced);
    CBenchSocket peer;
    peer.Open(reinterpret_cast<const sockaddr*>(&announced), sizeof announced,
              m_Options.m_nStallSeconds);
    // The proxy tells the client about the peer's arrival on the same connection that carries the
    // data, so this message has to be read before the exchange, or it would be taken for payload.
    CConnector::AwaitBindPeer(*pClient);
    ExchangeByte(*pClient, peer, nByte);
    // The way back uses the complement, for example 0xF8 after 0x07, so a byte reflected from the
    // first direction cannot pass for the right one.
    ExchangeByte(peer, *pClient, static_cast<uint8_t>(~nByte));
    peer.Close();
    if (pClient->ReceiveSome(&nByte, 1, "waiting for the close") != 0) {
        throw CBenchError("a byte came after the peer closed", false);
    }
}

void CBenchmark::ExchangeByte(CBenchSocket& from, CBenchSocket& to, uint8_t nByte) {
    from.SendAll(&nByte, 1, "sending one byte across the BIND");
    uint8_t nReceived = 0;
    to.ReceiveAll(&nReceived, 1, "reading it on the other side");
    if (nReceived != nByte) {
        throw CBenchError("another byte came across the BIND", false);
    }
}

CResult CBenchmark::Memory() {
    CResult result("memory");
    const unsigned nRelays = m_Options.m_nRelays;
    result.Add("relays", nRelays);
    CProcessFigures idle;
    if (!ReadProxy(idle)) {
        result.Fail("cannot read process " + std::to_string(m_Options.m_nPid), false);
        return result;
    }
    CIdleRelays relays(m_Connector, m_Hold);
    const auto start = Clock::now();
    relays.OpenUpTo(nRelays, result);
    const double dOpenSeconds = Seconds(start, Clock::now());
    const size_t nOpened = relays.Count();
    std::this_thread::sleep_for(SETTLE);
    CProcessFigures busy;
    const bool bBusy = ReadProxy(busy);
    const size_t nReleased = relays.Release(m_Options.m_nStallSeconds + 5);
    std::this_thread::sleep_for(SETTLE);
    CProcessFigures after;
    const bool bAfter = ReadProxy(after);
    const double dPerRelay =
        nOpened > 0 ? (static_cast<double>(busy.m_nRssKib) - static_cast<double>(idle.m_nRssKib)) /
                          static_cast<double>(nOpened)
                    : 0;
    result.Add("opened", static_cast<double>(nOpened));
    result.Add("open_seconds", dOpenSeconds);
    result.Add("released", static_cast<double>(nReleased));
    result.Add("processes", busy.m_nProcesses);
    result.Add("rss_idle_kib", static_cast<double>(idle.m_nRssKib));
    result.Add("rss_relays_kib", static_cast<double>(busy.m_nRssKib));
    result.Add("rss_after_kib", static_cast<double>(after.m_nRssKib));
    result.Add("pss_idle_kib", static_cast<double>(idle.m_nPssKib));
    result.Add("pss_relays_kib", static_cast<double>(busy.m_nPssKib));
    result.Add("kib_per_relay", dPerRelay);
    if (!bBusy || !bAfter) {
        result.Fail("process " + std::to_string(m_Options.m_nPid) + " ended", false);
    } else if (nReleased < nOpened) {
        result.Fail(std::to_string(nOpened - nReleased) +
                        " relays still open towards the destination after their clients closed",
                    false);
    }
    result.m_sSummary =
        Format("%.0f relays opened in %.2f s; ", static_cast<double>(nOpened), dOpenSeconds) +
        Format("RSS %.1f MiB idle, %.1f MiB with the relays (%.1f KiB per relay), ",
               static_cast<double>(idle.m_nRssKib) / 1024,
               static_cast<double>(busy.m_nRssKib) / 1024, dPerRelay) +
        Format("%.1f MiB after; %.0f process(es)", static_cast<double>(after.m_nRssKib) / 1024,
               busy.m_nProcesses);
    return result;
}

CResult CBenchmark::Udp(size_t nSize) {
    CResult result("udp");
    result.Add("size", static_cast<double>(nSize));
    try {
        sockaddr_in relay{};
        // Declared outside the branch so that it outlives the load: a SOCKS 5 association ends
        // when the connection that requested it closes.
        std::unique_ptr<CBenchSocket> pControl;
        if (m_Connector.IsDirect()) {
            relay.sin_family = AF_INET;
            relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            relay.sin_port = htons(static_cast<uint16_t>(m_Ports.m_nUdpEcho));
        } else {
            pControl = m_Connector.Associate(relay);
        }
        // Without a proxy the relay address is the echo server itself; the second argument tells
        // the load which of the two cases applies.
        CUdpLoad load(relay, pControl != nullptr, m_Ports.m_nUdpEcho);
        const CUdpLoad::SFigures figures =
            load.Run(nSize, m_Options.m_nUdpWindowBytes, m_Options.m_dUdpSeconds);
        const auto nLost = static_cast<double>(figures.m_nSent - figures.m_nReturned);
        const double dPerSecond = static_cast<double>(figures.m_nReturned) / figures.m_dSeconds;
        // 1000 sent and 990 returned make 1 percent lost.
        const double dLostPercent = 100.0 * nLost / static_cast<double>(figures.m_nSent);
        result.Add("sent", static_cast<double>(figures.m_nSent));
        result.Add("returned", static_cast<double>(figures.m_nReturned));
        result.Add("seconds", figures.m_dSeconds);
        result.Add("per_s", dPerSecond);
        // Counts the payload of returned datagrams in one direction: 12800 a second of 8192 bytes
        // are 100 MiB/s.
        result.Add("mib_s", dPerSecond * static_cast<double>(nSize) / MIB);
        result.Add("lost_pct", dLostPercent);
        result.m_sSummary =
            Format("%.0f-byte datagrams: %.0f/s back, %.1f MiB/s each way, %.2f%% lost",
                   static_cast<double>(nSize), dPerSecond,
                   dPerSecond * static_cast<double>(nSize) / MIB, dLostPercent);
    } catch (const CBenchError& e) {
        result.Fail(e);
    }
    return result;
}

CResult CBenchmark::Attack(CAttack::EKind kind) {
    CResult result(std::string("attack_") + CAttack::GetName(kind));
    CAttack attack(kind, m_Connector, m_Hold, m_Ports.m_nBlackhole);
    attack.Start();
    // The attack takes its places before the first probe.
    std::this_thread::sleep_for(SETTLE);
    const CTimes probes =
        CProbe(m_Connector, m_Ports.m_nEcho).Every(PROBE_INTERVAL, m_Options.m_dAttackSeconds);
    CProcessFigures busy;
    const bool bBusy = ReadProxy(busy);
    const CAttack::SFigures figures = attack.Stop(m_Options.m_nStallSeconds + 5);
    // Until the proxy serves again, so that the next measurement starts
    // from a proxy that has recovered.
    const double dRecovery =
        CProbe(m_Connector, m_Ports.m_nEcho).UntilServed(PROBE_INTERVAL, RECOVERY_SECONDS);
    const auto nProbes = static_cast<double>(probes.Count() + probes.Failures());
    result.Add("attackers", figures.m_nSockets);
    result.Add("attack_opened", figures.m_nOpened);
    result.Add("attack_ended", figures.m_nEnded);
    result.Add("attack_open_failures", figures.m_nOpenFailures);
    result.Add("probes", nProbes);
    result.Add("failures", probes.Failures());
    result.Add("failed_pct", nProbes > 0 ? 100.0 * probes.Failures() / nProbes : 0);
    if (probes.Count() > 0) {
        result.Add("p50_ms", probes.Percentile(0.5) * 1000);
        result.Add("p99_ms", probes.Percentile(0.99) * 1000);
        result.Add("worst_ms", probes.Worst() * 1000);
    }
    if (dRecovery >= 0) {
        result.Add("recovery_ms", dRecovery * 1000);
    }
    if (bBusy) {
        result.Add("threads", busy.m_nThreads);
        result.Add("fds", busy.m_nDescriptors);
    }
    result.m_sSummary =
        Format("%.0f attacking connections (%.0f opened, %.0f ended by the proxy); ",
               figures.m_nSockets, figures.m_nOpened, figures.m_nEnded) +
        Format("%.0f probes, %.0f failed; reply median %.2f ms, ", nProbes, probes.Failures(),
               probes.Percentile(0.5) * 1000) +
        Format("99th percentile %.2f ms, worst %.2f ms", probes.Percentile(0.99) * 1000,
               probes.Worst() * 1000) +
        (probes.Failures() > 0 ? "; first failure: " + probes.FirstError() : std::string()) +
        (dRecovery >= 0 ? Format("; served again %.0f ms after the attack", dRecovery * 1000)
                        : Format("; not served again within %.0f s", RECOVERY_SECONDS));
    return result;
}
