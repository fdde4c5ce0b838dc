// Idle relays held open through the proxy to the hold server, each after
// its first byte both ways, opened from a few threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bench/CBenchSocket.h"
#include "bench/CConnector.h"
#include "bench/CHoldServer.h"
#include "bench/CResult.h"

class CIdleRelays {
  public:
    CIdleRelays(const CConnector& connector, CHoldServer& hold);

    // Opens relays until nRelays are open; the first failure fails result.
    void OpenUpTo(size_t nRelays, CResult& result);
    size_t Count() const { return m_Held.size(); }
    // Closes every relay; returns how many the proxy closed towards the
    // destination too within nSeconds.
    size_t Release(unsigned nSeconds);
    // The same as the result of the test named pszTest: how many were open
    // and how many were closed, failed when the proxy left some open.
    CResult ReleaseInto(const char* pszTest, unsigned nSeconds);

  private:
    const CConnector& m_Connector;
    CHoldServer& m_Hold;
    std::vector<std::unique_ptr<CBenchSocket>> m_Held;
};
