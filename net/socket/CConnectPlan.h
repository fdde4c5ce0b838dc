// The walk over a destination's addresses, the same for both drivers of a
// connect: which address comes next, how long one attempt may wait, which
// code the reply reports once every attempt has failed, and when the walk
// ends early (a stop, or the negotiation's deadline). It opens no socket
// and reads no clock: the driver says what each attempt came to.
//
// In the given order the addresses are tried one at a time. Interleaved
// (for an event thread, as browsers do), a name that has both IPv6 and
// IPv4 addresses is tried alternating by family, starting with the family
// of its first address, and the next attempt starts NEXT_ATTEMPT_DELAY_MS
// after the previous one unless that one has ended first.
#pragma once

#include <vector>

#include "net/Platform.h"

class CAddressList;

class CConnectPlan {
  public:
    enum class EOrder { AsGiven, Interleaved };
    static constexpr DWORD NEXT_ATTEMPT_DELAY_MS = 250;

    // dwConnectLimit: each attempt's own limit (INFINITE: the system's).
    // The plan refers to the entries of destinations, which outlive it.
    CConnectPlan(const CAddressList& destinations, EOrder eOrder, DWORD dwConnectLimit);

    // The next address to try, or null once none is left or the walk ended.
    const addrinfo* Next();
    bool HasNext() const;
    // How long an attempt started now may wait: its own limit, or less when
    // only dwLeft is left of the negotiation.
    DWORD AttemptLimit(DWORD dwLeft) const;
    // Whether an attempt still under way gets a companion after
    // NEXT_ATTEMPT_DELAY_MS: only interleaved, with both families.
    bool StartsNextEarly() const { return m_bEarly; }

    // An attempt failed with nError (a socket's WSA code, WSAETIMEDOUT for
    // its time-out). WSAEINTR is a stop: no further address.
    void Failed(int nError);
    // The negotiation's deadline passed: no further address, and the reply
    // reports a time-out.
    void DeadlinePassed();
    bool HasEnded() const { return m_bEnded; }
    // What the reply reports when no attempt connected: the last failure's
    // code, WSAETIMEDOUT after the deadline, WSAEHOSTUNREACH when nothing
    // was tried.
    int Error() const { return m_nError; }

  private:
    std::vector<const addrinfo*> m_Order;
    size_t m_nNext = 0;
    DWORD m_dwConnectLimit;
    bool m_bEarly = false;
    bool m_bEnded = false;
    int m_nError = WSAEHOSTUNREACH;
};
