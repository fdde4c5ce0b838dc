#include "socks/metrics/CTrafficRecord.h"

#include "socks/IVarnelError.h"
#include "socks/protocol/SocketAddressText.h"

namespace {

const char* EndName(CRelayOutcome::EEnd eEnd) {
    switch (eEnd) {
        case CRelayOutcome::EEnd::ClientClosed:
            return "client_closed";
        case CRelayOutcome::EEnd::RemoteClosed:
            return "remote_closed";
        case CRelayOutcome::EEnd::IdleTimeout:
            return "idle_timeout";
        case CRelayOutcome::EEnd::HalfCloseTimeout:
            return "half_close_timeout";
        case CRelayOutcome::EEnd::WriteTimeout:
            return "write_timeout";
        case CRelayOutcome::EEnd::Error:
            return "error";
        case CRelayOutcome::EEnd::Stop:
            break;
    }
    return "stop";
}

}  // namespace

CTrafficRecord::CTrafficRecord(IVarnelError& sink, bool bWrite) : m_Sink(sink), m_bWrite(bWrite) {
    ProcessMetrics().NegotiationBegan();
}

CTrafficRecord::~CTrafficRecord() {
    EndNegotiation();
    EndRelay();
}

void CTrafficRecord::SetClient(const sockaddr* pClient) {
    m_sClient = EndpointText(pClient);
}

void CTrafficRecord::SetHost(const std::string& sHost, uint16_t nPort) {
    m_sHost = HostPortText(sHost, nPort);
}

void CTrafficRecord::Replied() {
    if (!m_bNegotiating) {
        return;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(CClock::now() - m_AcceptedAt);
    ProcessMetrics().Replied(static_cast<uint64_t>(elapsed.count()));
    EndNegotiation();
}

void CTrafficRecord::EndNegotiation() {
    if (m_bNegotiating) {
        m_bNegotiating = false;
        ProcessMetrics().NegotiationEnded();
    }
}

void CTrafficRecord::Refused(CMetrics::ERefusal eReason) {
    CountRefusal(eReason);
    Write(RefusedLine(m_sClient, m_sUser, CommandName(), m_sHost, eReason));
}

void CTrafficRecord::RefuseClient(IVarnelError& sink, bool bWrite, const sockaddr* pClient,
                                  CMetrics::ERefusal eReason) {
    CountRefusal(eReason);
    if (bWrite) {
        sink.OnError(RefusedLine(EndpointText(pClient), "-", "-", "-", eReason).Text());
    }
}

void CTrafficRecord::CountRefusal(CMetrics::ERefusal eReason) {
    ProcessMetrics().Refused(eReason);
    if (eReason == CMetrics::ERefusal::LoginFailed) {
        ProcessMetrics().LoginFailed();
    }
}

CLogfmtLine CTrafficRecord::RefusedLine(const std::string& sClient, const std::string& sUser,
                                        const char* pszCommand, const std::string& sHost,
                                        CMetrics::ERefusal eReason) {
    CLogfmtLine line("Refused");
    line.Add("client", sClient)
        .Add("user", sUser)
        .Add("command", pszCommand)
        .Add("host", sHost)
        .Add("reason", CMetrics::RefusalName(eReason));
    return line;
}

void CTrafficRecord::RelayBegan(const std::string& sRemote) {
    m_sRemote = sRemote;
    if (!m_bRelaying && m_eKind != CMetrics::ERelayKind::Count) {
        m_bRelaying = true;
        ProcessMetrics().RelayBegan(m_eKind);
    }
}

void CTrafficRecord::EndRelay() {
    if (m_bRelaying) {
        m_bRelaying = false;
        ProcessMetrics().RelayEnded(m_eKind);
    }
}

void CTrafficRecord::RelayEnded(const CRelayOutcome& outcome) {
    EndRelay();
    CLogfmtLine line = Begin("Relay ended");
    line.Add("remote", m_sRemote)
        .Add("sent", outcome.m_ullSent)
        .Add("received", outcome.m_ullReceived)
        .Add("duration_ms", ElapsedMilliseconds())
        .Add("end", EndName(outcome.m_eEnd));
    Write(line);
}

void CTrafficRecord::UdpAssociationEnded(const SUdpCounts& counts, const char* pszEnd) {
    EndRelay();
    CLogfmtLine line = Begin("UDP association ended");
    line.Add("datagrams_sent", counts.m_nDatagramsToRemote)
        .Add("datagrams_received", counts.m_nDatagramsToClient)
        .Add("sent", counts.m_nBytesToRemote)
        .Add("received", counts.m_nBytesToClient);
    for (size_t i = 0; i < static_cast<size_t>(CMetrics::EUdpDrop::Count); ++i) {
        const auto eReason = static_cast<CMetrics::EUdpDrop>(i);
        line.Add(std::string("dropped_") + CMetrics::UdpDropName(eReason), counts.m_nDropped[i]);
    }
    line.Add("duration_ms", ElapsedMilliseconds()).Add("end", pszEnd);
    Write(line);
}

CLogfmtLine CTrafficRecord::Begin(std::string_view sMessage) const {
    CLogfmtLine line(sMessage);
    line.Add("client", m_sClient)
        .Add("user", m_sUser)
        .Add("command", CommandName())
        .Add("host", m_sHost);
    return line;
}

const char* CTrafficRecord::CommandName() const {
    return m_eKind == CMetrics::ERelayKind::Count ? "-" : CMetrics::RelayKindName(m_eKind);
}

uint64_t CTrafficRecord::ElapsedMilliseconds() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - m_AcceptedAt);
    return static_cast<uint64_t>(elapsed.count());
}

void CTrafficRecord::Write(const CLogfmtLine& line) {
    if (m_bWrite) {
        m_Sink.OnError(line.Text());
    }
}
