// The connection rate at saturation beside idle relays held open, so that
// a proxy that serves new clients fast only while it holds nothing shows
// it. The relays of each level stay open for the next.
#pragma once

#include <string>
#include <vector>

#include "bench/CBenchOptions.h"
#include "bench/CBenchmark.h"
#include "bench/CConnector.h"
#include "bench/CHoldServer.h"
#include "bench/CIdleRelays.h"
#include "bench/CResult.h"

class CBusyRate {
  public:
    CBusyRate(const CBenchOptions& options, const CConnector& connector, CBenchmark& bench,
              CHoldServer& hold);

    // Opens relays until nRelays are open, then runs the rate with each
    // count of clients beside them: a result for each. After a level that
    // failed, the next ones are skipped.
    std::vector<CResult> Level(unsigned nRelays);
    // Closes every relay and checks that the proxy closed each towards the
    // destination too.
    CResult Release();

  private:
    // False with sWhy set when nRelays need more descriptors than this
    // process or the proxy may open.
    bool Fits(unsigned nRelays, std::string& sWhy) const;
    // One failed result for each count of clients.
    std::vector<CResult> Failed(unsigned nRelays, const std::string& sError, bool bStall) const;

    const CBenchOptions& m_Options;
    CBenchmark& m_Bench;
    CIdleRelays m_Relays;
    bool m_bFailed = false;
};
