#include "bench/CBenchOptions.h"

#include <cstdlib>
#include <sstream>

#include "bench/CAttack.h"
#include "bench/CPattern.h"
#include "bench/CStreamLoad.h"

namespace {

const std::set<std::string> KNOWN_TESTS{"memory", "download", "upload", "streams", "echo",
                                        "rate",   "udp",      "bind",   "scale",   "attack"};

// A count with an optional binary suffix K, M or G.
bool ParseSize(const std::string& sText, uint64_t& nValue) {
    char* pEnd = nullptr;
    // strtoull stops at the first character that is not part of the number; what is left must be
    // one suffix letter or nothing. "256K" gives 256 << 10 = 262144, while "10KB" is refused.
    const unsigned long long nNumber = std::strtoull(sText.c_str(), &pEnd, 10);
    if (pEnd == sText.c_str()) {
        return false;
    }
    const std::string sSuffix(pEnd);
    unsigned nShift = 0;
    if (sSuffix == "K" || sSuffix == "k") {
        nShift = 10;
    } else if (sSuffix == "M" || sSuffix == "m") {
        nShift = 20;
    } else if (sSuffix == "G" || sSuffix == "g") {
        nShift = 30;
    } else if (!sSuffix.empty()) {
        return false;
    }
    nValue = static_cast<uint64_t>(nNumber) << nShift;
    return true;
}

// Suffixes work here too, so "1K" is 1024. The value is parsed in 64 bits first, so that "4G"
// (4294967296) is refused instead of being cut to 0. nValue is left alone on failure.
bool ParseUnsigned(const std::string& sText, unsigned& nValue) {
    uint64_t nWide = 0;
    if (!ParseSize(sText, nWide) || nWide > 0xFFFFFFFFu) {
        return false;
    }
    nValue = static_cast<unsigned>(nWide);
    return true;
}

bool ParseSeconds(const std::string& sText, double& dSeconds) {
    char* pEnd = nullptr;
    dSeconds = std::strtod(sText.c_str(), &pEnd);
    // An empty text parses as 0 with pEnd at its terminator, so it is the test for a positive
    // value that refuses it.
    return *pEnd == '\0' && dSeconds > 0;
}

std::vector<std::string> SplitList(const std::string& sText) {
    std::vector<std::string> items;
    std::istringstream stream(sText);
    for (std::string sItem; std::getline(stream, sItem, ',');) {
        // Empty items are dropped: "8,,64," gives 8 and 64.
        if (!sItem.empty()) {
            items.push_back(sItem);
        }
    }
    return items;
}

bool ParseCounts(const std::string& sText, std::vector<unsigned>& counts) {
    // Cleared first, so that a given list replaces the default instead of adding to it.
    counts.clear();
    for (const std::string& sItem : SplitList(sText)) {
        unsigned nCount = 0;
        // Zero is refused because the counts become thread numbers and, in CBenchmark::Streams, a
        // divisor.
        if (!ParseUnsigned(sItem, nCount) || nCount == 0) {
            return false;
        }
        counts.push_back(nCount);
    }
    return true;
}

// Counts, or "max" for 0.
bool ParseLevels(const std::string& sText, std::vector<unsigned>& levels) {
    levels.clear();
    for (const std::string& sItem : SplitList(sText)) {
        unsigned nCount = 0;
        if (sItem != "max" && (!ParseUnsigned(sItem, nCount) || nCount == 0)) {
            return false;
        }
        levels.push_back(nCount);
    }
    return !levels.empty();
}

bool ParseAttacks(const std::string& sText, std::vector<std::string>& attacks) {
    attacks = SplitList(sText);
    CAttack::EKind kind{};
    for (const std::string& sName : attacks) {
        if (!CAttack::FromName(sName, kind)) {
            return false;
        }
    }
    return !attacks.empty();
}

bool ParseDirections(const std::string& sText, std::vector<std::string>& directions) {
    directions = SplitList(sText);
    CStreamLoad::EDirection direction{};
    for (const std::string& sName : directions) {
        if (!CStreamLoad::FromName(sName, direction)) {
            return false;
        }
    }
    return !directions.empty();
}

}  // namespace

const char* CBenchOptions::Usage() {
    return "usage: varnelbench [options]\n"
           "  --proxy HOST:PORT   SOCKS server to measure; without it, connect directly\n"
           "  --socks4            speak SOCKS 4 to the proxy instead of SOCKS 5\n"
           "  --pid PID           proxy process (and its children) for memory and CPU figures\n"
           "  --label TEXT        name written into every result\n"
           "  --bytes N           one connection's download and upload (default 1G)\n"
           "  --stream-bytes N    bytes shared by the connections of each streams run "
           "(default 1G)\n"
           "  --streams LIST      connections at once for the aggregate figure (default 8,64)\n"
           "  --stream-directions LIST  of down, up and both (each connection an echo both\n"
           "                      ways at once) for the streams runs (default down)\n"
           "  --echo-bytes N      bytes of the bidirectional echo (default 256M)\n"
           "  --rate-clients LIST clients at once for the connection rate (default 8,64)\n"
           "  --rate-seconds S    length of each connection rate run (default 5)\n"
           "  --rate-pace LIST    with rate, also connections a second started on a clock\n"
           "                      for the rate clients (e.g. 1000; default none)\n"
           "  --rate-beside-relays LIST  with rate, also the rate beside so many idle relays\n"
           "                      held open (e.g. 1000,5000; default none)\n"
           "  --relays N          open relays for the memory figure (default 1000)\n"
           "  --stall-seconds S   no progress for this long is a stall (default 5)\n"
           "  --buffer N          bytes per send and receive (default 256K, at most 1M)\n"
           "  --tests LIST        of memory,download,upload,streams,echo,rate (default all),\n"
           "                      and udp (SOCKS 5 UDP associate), bind (SOCKS 5 BIND),\n"
           "                      scale (open relays by the thousand) and attack (loads\n"
           "                      that hold the proxy's capacity, with a probe beside),\n"
           "                      each only when named\n"
           "  --udp-sizes LIST    datagram sizes of the udp runs (default 512,8192)\n"
           "  --udp-seconds S     length of each udp run (default 3)\n"
           "  --udp-window N      bytes of datagrams on their way at once (default 64K)\n"
           "  --bind-clients LIST clients at once for the BIND rate (default 8)\n"
           "  --bind-seconds S    length of each BIND rate run (default 3)\n"
           "  --scale-relays LIST open relays of each scale level, max for as many as the\n"
           "                      descriptor limits allow (default 1000,5000,max)\n"
           "  --scale-clients N   new clients, one after another, beside each level "
           "(default 200)\n"
           "  --scale-bytes N     the download beside each level (default 256M)\n"
           "  --attacks LIST      of silent (1000 connections that never send), drip (40\n"
           "                      clients sending a byte a second), idle (20 relays left\n"
           "                      idle), syndrop (20 requests for a destination that drops\n"
           "                      SYNs) (default all)\n"
           "  --attack-seconds S  probing time of each attack, a probe every 100 ms "
           "(default 30)\n"
           "Sizes take a suffix K, M or G (binary). Results go to standard output as one\n"
           "JSON object per line, a readable summary to standard error. Exit status 0 when\n"
           "every measurement succeeded, 1 when one failed, 2 for a bad command line.\n";
}

bool CBenchOptions::Parse(int argc, char** argv, std::string& sError) {
    for (int i = 1; i < argc; ++i) {
        const std::string sName = argv[i];
        // This option takes no value, so it is handled before the check that one follows.
        if (sName == "--socks4") {
            m_bSocks4 = true;
            continue;
        }
        if (i + 1 >= argc) {
            sError = "missing value or unknown option: " + sName;
            return false;
        }
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // dashes.
        if (!Apply(sName, argv[++i], sError)) {
            return false;
        }
    }
    // This waits until the loop is done, because --proxy may come after other options.
    if (m_sLabel.empty()) {
        m_sLabel = m_bDirect ? "direct" : m_sProxyHost + ":" + std::to_string(m_nProxyPort);
    }
    return true;
}

bool CBenchOptions::Apply(const std::string& sName, const std::string& sValue,
                          std::string& sError) {
    bool bGood = true;
    if (sName == "--proxy") {
        bGood = SetProxy(sValue);
    } else if (sName == "--pid") {
        unsigned nPid = 0;
        bGood = ParseUnsigned(sValue, nPid) && nPid > 0;
        m_nPid = static_cast<int>(nPid);
    } else if (sName == "--label") {
        m_sLabel = sValue;
    } else if (sName == "--bytes") {
        bGood = ParseSize(sValue, m_nBytes);
    } else if (sName == "--stream-bytes") {
        bGood = ParseSize(sValue, m_nStreamBytes);
    } else if (sName == "--streams") {
        bGood = ParseCounts(sValue, m_Streams);
    } else if (sName == "--stream-directions") {
        bGood = ParseDirections(sValue, m_StreamDirections);
    } else if (sName == "--echo-bytes") {
        bGood = ParseSize(sValue, m_nEchoBytes);
    } else if (sName == "--rate-clients") {
        bGood = ParseCounts(sValue, m_RateClients);
    } else if (sName == "--rate-seconds") {
        bGood = ParseSeconds(sValue, m_dRateSeconds);
    } else if (sName == "--rate-pace") {
        bGood = ParseCounts(sValue, m_RatePaces);
    } else if (sName == "--rate-beside-relays") {
        bGood = ParseCounts(sValue, m_RateBesideRelays);
    } else if (sName == "--relays") {
        bGood = ParseUnsigned(sValue, m_nRelays);
    } else if (sName == "--stall-seconds") {
        bGood = ParseUnsigned(sValue, m_nStallSeconds) && m_nStallSeconds > 0;
    } else if (sName == "--buffer") {
        uint64_t nSize = 0;
        bGood = ParseSize(sValue, nSize) && nSize > 0 && nSize <= CPattern::MAX_SPAN;
        m_nBufferSize = static_cast<size_t>(nSize);
    } else if (sName == "--udp-sizes") {
        bGood = ParseCounts(sValue, m_UdpSizes);
        for (const unsigned nSize : m_UdpSizes) {
            bGood = bGood && nSize <= 65000;
        }
    } else if (sName == "--udp-seconds") {
        bGood = ParseSeconds(sValue, m_dUdpSeconds);
    } else if (sName == "--udp-window") {
        uint64_t nBytes = 0;
        bGood = ParseSize(sValue, nBytes) && nBytes > 0;
        m_nUdpWindowBytes = static_cast<size_t>(nBytes);
    } else if (sName == "--bind-clients") {
        bGood = ParseCounts(sValue, m_BindClients);
    } else if (sName == "--bind-seconds") {
        bGood = ParseSeconds(sValue, m_dBindSeconds);
    } else if (sName == "--scale-relays") {
        bGood = ParseLevels(sValue, m_ScaleRelays);
    } else if (sName == "--scale-clients") {
        bGood = ParseUnsigned(sValue, m_nScaleClients) && m_nScaleClients > 0;
    } else if (sName == "--scale-bytes") {
        bGood = ParseSize(sValue, m_nScaleBytes) && m_nScaleBytes > 0;
    } else if (sName == "--attacks") {
        bGood = ParseAttacks(sValue, m_Attacks);
    } else if (sName == "--attack-seconds") {
        bGood = ParseSeconds(sValue, m_dAttackSeconds);
    } else if (sName == "--tests") {
        m_Tests.clear();
        for (const std::string& sTest : SplitList(sValue)) {
            bGood = bGood && KNOWN_TESTS.count(sTest) != 0;
            m_Tests.insert(sTest);
        }
    } else {
        sError = "unknown option: " + sName;
        return false;
    }
    if (!bGood) {
        sError = "bad value for " + sName + ": " + sValue;
    }
    return bGood;
}

bool CBenchOptions::SetProxy(const std::string& sValue) {
    // The last colon separates the port, so that an IPv6 host keeps its own colons: "[::1]:1080"
    // gives host "::1", without the brackets, and port 1080.
    const size_t nColon = sValue.rfind(':');
    if (nColon == std::string::npos || nColon == 0) {
        return false;
    }
    std::string sHost = sValue.substr(0, nColon);
    if (sHost.size() > 2 && sHost.front() == '[' && sHost.back() == ']') {
        sHost = sHost.substr(1, sHost.size() - 2);
    }
    unsigned nPort = 0;
    if (!ParseUnsigned(sValue.substr(nColon + 1), nPort) || nPort == 0 || nPort > 65535) {
        return false;
    }
    // The members change only after host and port have both passed, so a refused value leaves the
    // earlier setting whole.
    m_bDirect = false;
    m_sProxyHost = sHost;
    m_nProxyPort = nPort;
    return true;
}
