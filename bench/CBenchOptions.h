// The load generator's command line: what to measure, through which proxy,
// and how big.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CBenchOptions {
  public:
    // False with sError set for a line that cannot be used.
    bool Parse(int argc, char** argv, std::string& sError);
    bool Runs(const char* pszTest) const { return m_Tests.count(pszTest) != 0; }
    static const char* Usage();

    bool m_bDirect = true;
    std::string m_sProxyHost;
    unsigned m_nProxyPort = 0;
    bool m_bSocks4 = false;
    int m_nPid = 0;
    std::string m_sLabel;
    uint64_t m_nBytes = uint64_t{1} << 30;
    uint64_t m_nStreamBytes = uint64_t{1} << 30;
    std::vector<unsigned> m_Streams{8, 64};
    std::vector<std::string> m_StreamDirections{"down"};
    uint64_t m_nEchoBytes = uint64_t{256} << 20;
    std::vector<unsigned> m_RateClients{8, 64};
    double m_dRateSeconds = 5;
    // Connections a second of each paced rate run; none by default.
    std::vector<unsigned> m_RatePaces;
    // Idle relays held open beside each further rate run; none by default.
    std::vector<unsigned> m_RateBesideRelays;
    unsigned m_nRelays = 1000;
    unsigned m_nStallSeconds = 5;
    size_t m_nBufferSize = size_t{256} << 10;
    std::vector<unsigned> m_UdpSizes{512, 8192};
    double m_dUdpSeconds = 3;
    size_t m_nUdpWindowBytes = size_t{64} << 10;
    std::vector<unsigned> m_BindClients{8};
    double m_dBindSeconds = 3;
    // 0 stands for as many as the descriptor limits allow.
    std::vector<unsigned> m_ScaleRelays{1000, 5000, 0};
    unsigned m_nScaleClients = 200;
    uint64_t m_nScaleBytes = uint64_t{256} << 20;
    std::vector<std::string> m_Attacks{"silent", "drip", "idle", "syndrop"};
    double m_dAttackSeconds = 30;
    // udp and bind are left out, so they run only when --tests names them.
    std::set<std::string> m_Tests{"memory", "download", "upload", "streams", "echo", "rate"};

  private:
    // Handles one option that takes a value; sError is set whenever it returns false.
    bool Apply(const std::string& sName, const std::string& sValue, std::string& sError);
    bool SetProxy(const std::string& sValue);
};
