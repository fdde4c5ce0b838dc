// Open relays by the thousand: the proxy's memory, descriptors and threads
// with them open, and how new clients and one bulk download fare beside
// them. The relays of each level stay open for the next.
#pragma once

#include "bench/CBenchOptions.h"
#include "bench/CBenchmark.h"
#include "bench/CConnector.h"
#include "bench/CHoldServer.h"
#include "bench/CIdleRelays.h"
#include "bench/CProcessFigures.h"
#include "bench/CResult.h"

class CScale {
  public:
    CScale(const CBenchOptions& options, const CConnector& connector, CBenchmark& bench,
           CHoldServer& hold, unsigned nEchoPort);

    // Opens relays until nRelays are open (0: as many as the descriptor
    // limits of the proxy and of this process allow) and measures beside
    // them. After a level that failed, the next ones are skipped, but for
    // one beyond the limits.
    CResult Level(unsigned nRelays);
    // Closes every relay and checks that the proxy closed each towards the
    // destination too.
    CResult Release();

  private:
    // The most relays that the descriptor limits allow, with room for the
    // clients measured beside them.
    unsigned GetCap() const;
    void MeasureBeside(CResult& result);
    bool ReadProxy(CProcessFigures& figures) const;

    const CBenchOptions& m_Options;
    const CConnector& m_Connector;
    CBenchmark& m_Bench;
    unsigned m_nEchoPort;
    CIdleRelays m_Relays;
    CProcessFigures m_Idle;
    bool m_bIdleRead = false;
    bool m_bFailed = false;
    // The proxy's descriptors per open relay, from the last level measured.
    double m_dDescriptorsPerRelay = 2;
};
