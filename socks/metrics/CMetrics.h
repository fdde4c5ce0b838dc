// The process's counters for the metrics page: each a relaxed atomic that
// any thread moves without a lock, those of the relay's pieces each on a
// cache line of its own. Every figure has one place that moves it, named
// here; the page (CMetricsPage) reads them all at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class CMetrics {
  public:
    // Why a client or its request was turned away; each names a label value
    // of the page and a reason= of the Refused record.
    enum class ERefusal {
        ClientNotAllowed,       // not in AllowClients
        PerAddressLimit,        // MaxClientsPerAddress reached
        VersionNotServed,       // Socks4 or Socks5 off
        NoAcceptableMethod,     // no offered method allowed
        LoginRequired,          // SOCKS 4 with anonymous authentication off
        LoginFailed,            // a user name or password not accepted
        UnsupportedCommand,     // a command not served
        DestinationNotAllowed,  // the destination rules
        ServerItself,           // a connection to the server's own port
        InvalidHostName,        // a name with a zero byte
        Count
    };
    enum class ERelayKind { Connect, Bind, Udp, Count };
    // Toward the destination (what the client sent) or toward the client.
    enum class EDirection { ToRemote, ToClient, Count };
    enum class EUdpDrop {
        TooLarge,               // above the largest datagram relayed
        Stranger,               // from a pair that may not send
        Malformed,              // a header that does not parse, or a fragment
        Unresolved,             // a name that does not resolve
        DestinationNotAllowed,  // the destination rules
        SendFailed,             // the system refused to send it
        Count
    };

    static constexpr size_t REFUSALS = static_cast<size_t>(ERefusal::Count);
    static constexpr size_t RELAY_KINDS = static_cast<size_t>(ERelayKind::Count);
    static constexpr size_t DIRECTIONS = static_cast<size_t>(EDirection::Count);
    static constexpr size_t UDP_DROPS = static_cast<size_t>(EUdpDrop::Count);

    // The upper bounds of the buckets of the time from accept to the SOCKS
    // reply, in seconds; the last bucket, +Inf, takes the rest.
    static constexpr std::array<double, 12> REPLY_BUCKETS = {
        0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

    static const char* RefusalName(ERefusal eReason);
    static const char* RelayKindName(ERelayKind eKind);
    static const char* DirectionName(EDirection eDirection);
    static const char* UdpDropName(EUdpDrop eReason);

    void ConnectionAccepted() { Add(m_nAccepted); }
    void Refused(ERefusal eReason) { Add(m_nRefused[Index(eReason)]); }
    void NegotiationBegan() { Add(m_nNegotiating); }
    void NegotiationEnded() { Subtract(m_nNegotiating); }
    void RelayBegan(ERelayKind eKind) { Add(m_nRelaying[Index(eKind)]); }
    void RelayEnded(ERelayKind eKind) { Subtract(m_nRelaying[Index(eKind)]); }
    void BytesRelayed(EDirection eDirection, uint64_t nBytes) {
        m_Bytes[Index(eDirection)].m_nValue.fetch_add(nBytes, std::memory_order_relaxed);
    }
    void LookupStarted() { Add(m_nLookupsStarted); }
    // Failed or not, and also one abandoned by a stop.
    void LookupEnded(bool bFailed);
    void Replied(uint64_t nMicroseconds);
    void UdpDatagramRelayed(EDirection eDirection, uint64_t nBytes);
    void UdpDatagramDropped(EUdpDrop eReason) { Add(m_nUdpDropped[Index(eReason)]); }
    void LoginFailed() { Add(m_nLoginsFailed); }
    void ReloadDone() { Add(m_nReloads); }
    void ReloadFailed() { Add(m_nReloadsFailed); }

    uint64_t Accepted() const { return Read(m_nAccepted); }
    uint64_t RefusedFor(ERefusal eReason) const { return Read(m_nRefused[Index(eReason)]); }
    uint64_t Negotiating() const { return Read(m_nNegotiating); }
    uint64_t Relaying(ERelayKind eKind) const { return Read(m_nRelaying[Index(eKind)]); }
    uint64_t BytesRelayedTo(EDirection eDirection) const {
        return Read(m_Bytes[Index(eDirection)].m_nValue);
    }
    uint64_t LookupsStarted() const { return Read(m_nLookupsStarted); }
    uint64_t LookupsFailed() const { return Read(m_nLookupsFailed); }
    uint64_t LookupsInProgress() const;
    // Cumulative, as the page shows them: the replies within each bound of
    // REPLY_BUCKETS, then all of them.
    std::array<uint64_t, REPLY_BUCKETS.size() + 1> RepliesWithin() const;
    uint64_t ReplyMicroseconds() const { return Read(m_nReplyMicroseconds); }
    uint64_t UdpDatagrams(EDirection eDirection) const {
        return Read(m_nUdpDatagrams[Index(eDirection)]);
    }
    uint64_t UdpBytes(EDirection eDirection) const { return Read(m_nUdpBytes[Index(eDirection)]); }
    uint64_t UdpDroppedFor(EUdpDrop eReason) const { return Read(m_nUdpDropped[Index(eReason)]); }
    uint64_t LoginsFailed() const { return Read(m_nLoginsFailed); }
    uint64_t Reloads() const { return Read(m_nReloads); }
    uint64_t ReloadsFailed() const { return Read(m_nReloadsFailed); }

  private:
    using CCounter = std::atomic<uint64_t>;
    // A counter moved by every piece of every relay, alone on its line so
    // that the threads moving it do not also pull the others' lines.
    struct alignas(64) SLineCounter {
        CCounter m_nValue{0};
    };

    template <typename TEnum>
    static constexpr size_t Index(TEnum eValue) {
        return static_cast<size_t>(eValue);
    }
    static void Add(CCounter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    // A gauge goes down as often as it went up, so it wraps back to its value.
    static void Subtract(CCounter& counter) { counter.fetch_sub(1, std::memory_order_relaxed); }
    static uint64_t Read(const CCounter& counter) {
        return counter.load(std::memory_order_relaxed);
    }

    CCounter m_nAccepted{0};
    std::array<CCounter, REFUSALS> m_nRefused{};
    CCounter m_nNegotiating{0};
    std::array<CCounter, RELAY_KINDS> m_nRelaying{};
    std::array<SLineCounter, DIRECTIONS> m_Bytes{};
    CCounter m_nLookupsStarted{0};
    CCounter m_nLookupsEnded{0};
    CCounter m_nLookupsFailed{0};
    std::array<CCounter, REPLY_BUCKETS.size() + 1> m_nReplies{};
    CCounter m_nReplyMicroseconds{0};
    std::array<CCounter, DIRECTIONS> m_nUdpDatagrams{};
    std::array<CCounter, DIRECTIONS> m_nUdpBytes{};
    std::array<CCounter, UDP_DROPS> m_nUdpDropped{};
    CCounter m_nLoginsFailed{0};
    CCounter m_nReloads{0};
    CCounter m_nReloadsFailed{0};
};

// The one set of counters of the running program.
CMetrics& ProcessMetrics();
