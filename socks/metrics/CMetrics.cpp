#include "socks/metrics/CMetrics.h"

const char* CMetrics::RefusalName(ERefusal eReason) {
    switch (eReason) {
        case ERefusal::ClientNotAllowed:
            return "client_not_allowed";
        case ERefusal::PerAddressLimit:
            return "per_address_limit";
        case ERefusal::VersionNotServed:
            return "version_not_served";
        case ERefusal::NoAcceptableMethod:
            return "no_acceptable_method";
        case ERefusal::LoginRequired:
            return "login_required";
        case ERefusal::LoginFailed:
            return "login_failed";
        case ERefusal::UnsupportedCommand:
            return "unsupported_command";
        case ERefusal::DestinationNotAllowed:
            return "destination_not_allowed";
        case ERefusal::ServerItself:
            return "server_itself";
        case ERefusal::InvalidHostName:
            return "invalid_host_name";
        case ERefusal::Count:
            break;
    }
    return "";
}

const char* CMetrics::RelayKindName(ERelayKind eKind) {
    switch (eKind) {
        case ERelayKind::Connect:
            return "connect";
        case ERelayKind::Bind:
            return "bind";
        case ERelayKind::Udp:
            return "udp";
        case ERelayKind::Count:
            break;
    }
    return "";
}

const char* CMetrics::DirectionName(EDirection eDirection) {
    return eDirection == EDirection::ToRemote ? "to_remote" : "to_client";
}

const char* CMetrics::UdpDropName(EUdpDrop eReason) {
    switch (eReason) {
        case EUdpDrop::TooLarge:
            return "too_large";
        case EUdpDrop::Stranger:
            return "stranger";
        case EUdpDrop::Malformed:
            return "malformed";
        case EUdpDrop::Unresolved:
            return "unresolved";
        case EUdpDrop::DestinationNotAllowed:
            return "destination_not_allowed";
        case EUdpDrop::SendFailed:
            return "send_failed";
        case EUdpDrop::Count:
            break;
    }
    return "";
}

void CMetrics::LookupEnded(bool bFailed) {
    if (bFailed) {
        Add(m_nLookupsFailed);
    }
    Add(m_nLookupsEnded);
}

// Read ended first: a lookup that ends between the two reads is then still
// counted as in progress, never as less than none.
uint64_t CMetrics::LookupsInProgress() const {
    const uint64_t nEnded = Read(m_nLookupsEnded);
    const uint64_t nStarted = Read(m_nLookupsStarted);
    return nStarted >= nEnded ? nStarted - nEnded : 0;
}

void CMetrics::Replied(uint64_t nMicroseconds) {
    size_t nBucket = 0;
    while (nBucket < REPLY_BUCKETS.size() &&
           static_cast<double>(nMicroseconds) > REPLY_BUCKETS[nBucket] * 1e6) {
        ++nBucket;
    }
    Add(m_nReplies[nBucket]);
    m_nReplyMicroseconds.fetch_add(nMicroseconds, std::memory_order_relaxed);
}

std::array<uint64_t, CMetrics::REPLY_BUCKETS.size() + 1> CMetrics::RepliesWithin() const {
    std::array<uint64_t, REPLY_BUCKETS.size() + 1> within{};
    uint64_t nSoFar = 0;
    for (size_t i = 0; i < within.size(); ++i) {
        nSoFar += Read(m_nReplies[i]);
        within[i] = nSoFar;
    }
    return within;
}

void CMetrics::UdpDatagramRelayed(EDirection eDirection, uint64_t nBytes) {
    Add(m_nUdpDatagrams[Index(eDirection)]);
    m_nUdpBytes[Index(eDirection)].fetch_add(nBytes, std::memory_order_relaxed);
}

CMetrics& ProcessMetrics() {
    static CMetrics metrics;
    return metrics;
}
