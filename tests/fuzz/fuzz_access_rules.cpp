// The access lists over any text, and their matching over any address: the
// text is the whole input, the address and port its first 18 bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CListEntries.h"
#include "socks/rules/CPortRangeList.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

enum EList { CLIENTS, DESTINATIONS, PORTS };

bool Parse(EList list, std::string_view sText, CAddressRuleList& rules, CPortRangeList& ranges,
           std::string& sBadEntry) {
    return list == PORTS ? ranges.Parse(sText, sBadEntry)
                         : rules.Parse(sText, list == DESTINATIONS, sBadEntry);
}

std::string TextOf(EList list, const CAddressRuleList& rules, const CPortRangeList& ranges) {
    return list == PORTS ? ranges.GetText() : rules.GetText();
}

// The text of a one-entry list, empty when the entry is bad.
std::string EntryText(EList list, std::string_view sEntry) {
    CAddressRuleList rules;
    CPortRangeList ranges;
    std::string sBadEntry;
    return Parse(list, sEntry, rules, ranges, sBadEntry) ? TextOf(list, rules, ranges) : "";
}

// A list is its entries in their order: its text joins theirs, and a bad
// one is the first entry that is bad on its own.
void CheckEntries(EList list, std::string_view sText, bool bParsed, const std::string& sResult) {
    CListEntries entries(sText);
    std::string_view sEntry;
    std::string sJoined;
    while (entries.Next(sEntry)) {
        const std::string sEntryText = EntryText(list, sEntry);
        if (sEntryText.empty()) {
            FUZZ_CHECK(!bParsed && sResult == sEntry);
            return;
        }
        FUZZ_CHECK(sEntryText.find(',') == std::string::npos);
        sJoined += (sJoined.empty() ? "" : ", ") + sEntryText;
    }
    FUZZ_CHECK(bParsed && sResult == sJoined);
}

// The normal text holds only what the normal forms write, and parses back
// to itself.
void CheckNormalText(EList list, const std::string& sNormal) {
    FUZZ_CHECK(sNormal.find_first_not_of("0123456789abcdef.:/[], -") == std::string::npos);
    CAddressRuleList rules;
    CPortRangeList ranges;
    std::string sBadEntry;
    FUZZ_CHECK(Parse(list, sNormal, rules, ranges, sBadEntry));
    FUZZ_CHECK(TextOf(list, rules, ranges) == sNormal);
}

// One address from the input's bytes in either family, at the input's port
// and at another.
struct CAddresses {
    sockaddr_in m_IPv4{};
    sockaddr_in6 m_IPv6{};
    sockaddr_in m_IPv4OtherPort{};
    sockaddr_in6 m_IPv6OtherPort{};
    uint16_t m_nPort = 0;
};

CAddresses AddressesOf(const uint8_t* pData, size_t nSize) {
    uint8_t bytes[18] = {};
    std::memcpy(bytes, pData, std::min(nSize, sizeof bytes));
    CAddresses addresses;
    addresses.m_nPort = static_cast<uint16_t>((bytes[16] << 8) | bytes[17]);
    addresses.m_IPv4.sin_family = AF_INET;
    addresses.m_IPv4.sin_port = htons(addresses.m_nPort);
    std::memcpy(&addresses.m_IPv4.sin_addr, bytes, 4);
    addresses.m_IPv6.sin6_family = AF_INET6;
    addresses.m_IPv6.sin6_port = htons(addresses.m_nPort);
    std::memcpy(&addresses.m_IPv6.sin6_addr, bytes, 16);
    addresses.m_IPv4OtherPort = addresses.m_IPv4;
    addresses.m_IPv4OtherPort.sin_port = htons(static_cast<uint16_t>(addresses.m_nPort + 1));
    addresses.m_IPv6OtherPort = addresses.m_IPv6;
    addresses.m_IPv6OtherPort.sin6_port = htons(static_cast<uint16_t>(addresses.m_nPort + 1));
    return addresses;
}

template <typename TAddress>
bool Matches(const CAddressRuleList& rules, const TAddress& address, int nLength) {
    return rules.Matches(reinterpret_cast<const sockaddr*>(&address), nLength);
}

// The reparsed normal text holds what the list holds; a length too short for
// the family holds nothing.
void CheckMatching(const CAddressRuleList& rules, const std::string& sNormal, bool bPorts,
                   const CAddresses& addresses) {
    CAddressRuleList again;
    std::string sBadEntry;
    FUZZ_CHECK(again.Parse(sNormal, bPorts, sBadEntry));
    const int nIPv4 = sizeof addresses.m_IPv4;
    const int nIPv6 = sizeof addresses.m_IPv6;
    FUZZ_CHECK(Matches(rules, addresses.m_IPv4, nIPv4) == Matches(again, addresses.m_IPv4, nIPv4));
    FUZZ_CHECK(Matches(rules, addresses.m_IPv6, nIPv6) == Matches(again, addresses.m_IPv6, nIPv6));
    FUZZ_CHECK(!Matches(rules, addresses.m_IPv4, nIPv4 - 1));
    FUZZ_CHECK(!Matches(rules, addresses.m_IPv6, nIPv6 - 1));
}

void CheckPortMatching(const CPortRangeList& ranges, const std::string& sNormal, uint16_t nPort) {
    CPortRangeList again;
    std::string sBadEntry;
    FUZZ_CHECK(again.Parse(sNormal, sBadEntry));
    FUZZ_CHECK(ranges.Matches(nPort) == again.Matches(nPort));
}

bool IsIPv4Mapped(const sockaddr_in6& address) {
    const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(&address.sin6_addr, prefix, sizeof prefix) == 0;
}

// A prefix of an address, written by the system, holds it, and with its
// port only at that port.
template <typename TAddress>
void CheckOwnRule(const char* pszHost, bool bIPv6, int nPrefix, const TAddress& address,
                  const TAddress& otherPort, uint16_t nPort) {
    const std::string sNetwork = std::string(pszHost) + "/" + std::to_string(nPrefix);
    const std::string sRule =
        (bIPv6 ? "[" + sNetwork + "]" : sNetwork) + ":" + std::to_string(nPort);
    CAddressRuleList rules;
    CAddressRuleList withPort;
    std::string sBadEntry;
    FUZZ_CHECK(rules.Parse(sNetwork, false, sBadEntry));
    FUZZ_CHECK(withPort.Parse(sRule, true, sBadEntry));
    FUZZ_CHECK(Matches(rules, address, sizeof address));
    FUZZ_CHECK(Matches(rules, otherPort, sizeof otherPort));
    FUZZ_CHECK(Matches(withPort, address, sizeof address));
    FUZZ_CHECK(!Matches(withPort, otherPort, sizeof otherPort));
}

// The shortest and the longest prefix and one between, chosen by nSeed. To
// the rules an IPv4-mapped address is IPv4, which its IPv6 prefixes shorter
// than 96 never hold.
template <typename TAddress>
void CheckOwnRules(const char* pszHost, bool bIPv6, bool bMapped, size_t nSeed,
                   const TAddress& address, const TAddress& otherPort, uint16_t nPort) {
    const int nFirst = bMapped ? 96 : 0;
    const int nLast = bIPv6 ? 128 : 32;
    const int nBetween = nFirst + static_cast<int>(nSeed % (nLast - nFirst + 1));
    for (int nPrefix : {nFirst, nBetween, nLast}) {
        CheckOwnRule(pszHost, bIPv6, nPrefix, address, otherPort, nPort);
    }
}

// The rules read what the system writes, and write a host as it does (save
// the IPv6 forms with a dotted quad, which the system keeps for ::/96).
void CheckSystemText(const CAddresses& addresses, size_t nSeed) {
    char szIPv4[INET_ADDRSTRLEN] = {};
    char szIPv6[INET6_ADDRSTRLEN] = {};
    FUZZ_CHECK(inet_ntop(AF_INET, &addresses.m_IPv4.sin_addr, szIPv4, sizeof szIPv4));
    FUZZ_CHECK(inet_ntop(AF_INET6, &addresses.m_IPv6.sin6_addr, szIPv6, sizeof szIPv6));
    FUZZ_CHECK(EntryText(CLIENTS, szIPv4) == std::string(szIPv4) + "/32");
    const uint8_t zero[12] = {};
    const bool bMapped = IsIPv4Mapped(addresses.m_IPv6);
    if (!bMapped && std::memcmp(&addresses.m_IPv6.sin6_addr, zero, sizeof zero) != 0) {
        FUZZ_CHECK(EntryText(CLIENTS, szIPv6) == std::string(szIPv6) + "/128");
    }
    CheckOwnRules(szIPv4, false, false, nSeed, addresses.m_IPv4, addresses.m_IPv4OtherPort,
                  addresses.m_nPort);
    CheckOwnRules(szIPv6, true, bMapped, nSeed, addresses.m_IPv6, addresses.m_IPv6OtherPort,
                  addresses.m_nPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string_view sText(reinterpret_cast<const char*>(pData), nSize);
    const CAddresses addresses = AddressesOf(pData, nSize);
    std::string sClients;
    for (EList list : {CLIENTS, DESTINATIONS, PORTS}) {
        CAddressRuleList rules;
        CPortRangeList ranges;
        std::string sBadEntry;
        const bool bParsed = Parse(list, sText, rules, ranges, sBadEntry);
        const std::string sResult = bParsed ? TextOf(list, rules, ranges) : sBadEntry;
        CheckEntries(list, sText, bParsed, sResult);
        if (!bParsed) {
            continue;
        }
        CheckNormalText(list, sResult);
        if (list == PORTS) {
            CheckPortMatching(ranges, sResult, addresses.m_nPort);
            continue;
        }
        CheckMatching(rules, sResult, list == DESTINATIONS, addresses);
        // Destinations take every entry clients do, and read it alike.
        if (list == CLIENTS) {
            sClients = sResult;
        } else if (!sClients.empty()) {
            FUZZ_CHECK(sResult == sClients);
        }
    }
    CheckSystemText(addresses, nSize);
    return 0;
}
