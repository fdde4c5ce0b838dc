#include "socks/rules/CAddressRule.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr int kMappedPrefixBits = 96;

}  // namespace

bool CAddressRule::Parse(std::string_view sEntry, bool bAllowPort) {
    std::string_view sAddress;
    std::string_view sPorts;
    bool bPorts = false;
    if (!SplitPorts(sEntry, sAddress, sPorts, bPorts) || (bPorts && !bAllowPort)) {
        return false;
    }
    const size_t nSlash = sAddress.find('/');
    CIPAddress network;
    if (!network.Parse(sAddress.substr(0, nSlash))) {
        return false;
    }
    int nPrefix = network.GetBitCount();
    CPortRange ports;
    if ((nSlash != std::string_view::npos &&
         !ParsePrefix(sAddress.substr(nSlash + 1), nPrefix, nPrefix)) ||
        (bPorts && !ports.Parse(sPorts))) {
        return false;
    }
    if (network.IsIPv4Mapped() && nPrefix >= kMappedPrefixBits) {
        network.Unmap();
        nPrefix -= kMappedPrefixBits;
    }
    network.ClearHostBits(nPrefix);
    m_Network = network;
    m_nPrefix = nPrefix;
    m_Ports = ports;
    m_bPorts = bPorts;
    return true;
}

std::string CAddressRule::GetText() const {
    const std::string sNetwork = m_Network.GetText() + "/" + std::to_string(m_nPrefix);
    if (!m_bPorts) {
        return sNetwork;
    }
    return (m_Network.IsIPv6() ? "[" + sNetwork + "]" : sNetwork) + ":" + m_Ports.GetText();
}

// "[address]" or "[address]:ports"; else one colon parts an IPv4 address from
// its ports, and two or more belong to an IPv6 address without them.
bool CAddressRule::SplitPorts(std::string_view sEntry, std::string_view& sAddress,
                              std::string_view& sPorts, bool& bPorts) {
    if (!sEntry.starts_with('[')) {
        const size_t nColon = sEntry.find(':');
        bPorts = std::count(sEntry.begin(), sEntry.end(), ':') == 1;
        sAddress = bPorts ? sEntry.substr(0, nColon) : sEntry;
        sPorts = bPorts ? sEntry.substr(nColon + 1) : std::string_view();
        return true;
    }
    const size_t nClose = sEntry.find(']');
    if (nClose == std::string_view::npos) {
        return false;
    }
    sAddress = sEntry.substr(1, nClose - 1);
    const std::string_view sRest = sEntry.substr(nClose + 1);
    bPorts = !sRest.empty();
    sPorts = bPorts ? sRest.substr(1) : sRest;
    return !bPorts || sRest[0] == ':';
}

bool CAddressRule::ParsePrefix(std::string_view sText, int nMax, int& nPrefix) {
    const char* pEnd = sText.data() + sText.size();
    int nValue = 0;
    const auto [pStop, error] = std::from_chars(sText.data(), pEnd, nValue);
    if (sText.empty() || sText[0] == '-' || error != std::errc{} || pStop != pEnd ||
        nValue > nMax) {
        return false;
    }
    nPrefix = nValue;
    return true;
}
