// What one session's traffic record says, gathered as the session learns it,
// and the process's counters that the session moves: a negotiation in
// progress from the accept to the SOCKS reply, a relay in progress from its
// begin to its end. Its lines, key=value pairs after a message, go to the
// error sink when the settings ask for them (TrafficLog); the counters move
// either way. Used by the thread that runs the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/Platform.h"
#include "net/io/CLogfmtLine.h"
#include "socks/metrics/CMetrics.h"
#include "socks/session/CRelayOutcome.h"

class IVarnelError;

class CTrafficRecord {
  public:
    using CClock = std::chrono::steady_clock;

    // The counts of a UDP association, for its record.
    struct SUdpCounts {
        uint64_t m_nDatagramsToRemote = 0;
        uint64_t m_nDatagramsToClient = 0;
        uint64_t m_nBytesToRemote = 0;
        uint64_t m_nBytesToClient = 0;
        uint64_t m_nDropped[CMetrics::UDP_DROPS] = {};
    };

    // The sink outlives the record.
    CTrafficRecord(IVarnelError& sink, bool bWrite);
    ~CTrafficRecord();
    CTrafficRecord(const CTrafficRecord&) = delete;
    CTrafficRecord& operator=(const CTrafficRecord&) = delete;

    // The moment the listener accepted the client, which the durations count from.
    void SetAcceptedAt(CClock::time_point acceptedAt) { m_AcceptedAt = acceptedAt; }
    // The client's socket address: the peer's, or the one a PROXY header named.
    void SetClient(const sockaddr* pClient);
    void SetUser(const std::string& sUser) { m_sUser = sUser; }
    void SetCommand(CMetrics::ERelayKind eKind) { m_eKind = eKind; }
    void SetHost(const std::string& sHost, uint16_t nPort);

    // The SOCKS reply has gone out: the negotiation is over, its time
    // counted. Once; a session that ends without a reply ends it unclocked.
    void Replied();
    // Counts the refusal and writes its Refused record.
    void Refused(CMetrics::ERefusal eReason);
    // The same for a client the listener turns away, before any session.
    static void RefuseClient(IVarnelError& sink, bool bWrite, const sockaddr* pClient,
                             CMetrics::ERefusal eReason);
    // sRemote: the peer at the far end, for the record of the end.
    void RelayBegan(const std::string& sRemote);
    void RelayEnded(const CRelayOutcome& outcome);
    void UdpAssociationEnded(const SUdpCounts& counts, const char* pszEnd);

  private:
    // The message and the fields every record has.
    CLogfmtLine Begin(std::string_view sMessage) const;
    static CLogfmtLine RefusedLine(const std::string& sClient, const std::string& sUser,
                                   const char* pszCommand, const std::string& sHost,
                                   CMetrics::ERefusal eReason);
    static void CountRefusal(CMetrics::ERefusal eReason);
    const char* CommandName() const;
    uint64_t ElapsedMilliseconds() const;
    void EndNegotiation();
    void EndRelay();
    void Write(const CLogfmtLine& line);

    IVarnelError& m_Sink;
    const bool m_bWrite;
    std::string m_sClient;
    CClock::time_point m_AcceptedAt = CClock::now();
    std::string m_sUser = "-";
    CMetrics::ERelayKind m_eKind = CMetrics::ERelayKind::Count;  // none named yet
    std::string m_sHost = "-";
    std::string m_sRemote = "-";
    bool m_bNegotiating = true;
    bool m_bRelaying = false;
};
