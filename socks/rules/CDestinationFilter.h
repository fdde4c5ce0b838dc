// The destination rules of the settings as one test: an onward connection
// or datagram goes only to an address and port that DenyDestinations does
// not hold and that AllowDestinations and AllowDestinationPorts hold, each
// when set. Matching is by address, never by name, so the test runs on the
// addresses a name resolved to, and those it lets through are the ones
// connected to. A peer that connects in, as to a BIND, meets the same
// address lists.
#pragma once

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"

class CAddressList;

class CDestinationFilter {
  public:
    // The settings outlive the filter.
    explicit CDestinationFilter(const CSocksServerSettings& settings) : m_pSettings(&settings) {}

    // Whether an AF_INET or AF_INET6 socket address, an IPv4-mapped one as
    // its IPv4 address, may be connected to; never another family.
    bool Allows(const sockaddr* pAddress, int nLength) const;
    // A peer that connects in from the socket address: the address lists
    // only, since the port is one the peer chose to call from (an entry with
    // ports holds it only when it calls from one of them).
    bool AllowsPeer(const sockaddr* pAddress, int nLength) const;
    // The entries of resolved that Allows lets through, in their order.
    void Choose(const CAddressList& resolved, CAddressList& allowed) const;

  private:
    const CSocksServerSettings* m_pSettings;
};
