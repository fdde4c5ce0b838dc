// The decisions of one connection's relay, the same for the worker's and the
// event thread's: what a side's close means, and when the relay has waited
// long enough: for a piece the far side takes nothing of, for a byte either
// way, or for the other side's close once one side's end has been passed
// on. It touches no socket and reads no clock: each call is given the tick
// count (GetTickCount64). Owned by the relay, on its thread.
#pragma once

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"
#include "socks/session/CRelayOutcome.h"

class CRelayRules {
  public:
    // The side a direction takes its bytes from.
    enum class ESide { Client, Remote };
    enum class EClose {
        PassOn,  // shut the other side's receiving end and relay the other way on
        End,     // the relay has ended
    };

    CRelayRules(const CSocksServerSettings& settings, ULONGLONG ullNow);

    // A byte moved either way: the idle time-out counts from now.
    void OnMoved(ULONGLONG ullNow);
    // Part of a piece from side waits for room at the other, after progress:
    // its write time-out counts from now.
    void OnHeld(ESide side, ULONGLONG ullNow);
    // Nothing of side's pieces waits any more.
    void OnDelivered(ESide side);
    // Every byte side sent before its close has been handed on. PassOn
    // starts the half-close time-out; a pass-on that fails is OnFailed. A
    // reset (bReset) that ends the relay ends it as a failure.
    EClose OnSourceClosed(ESide side, bool bReset, ULONGLONG ullNow);
    void OnFailed(ULONGLONG ullNow);
    void OnStopped(ULONGLONG ullNow);

    // Milliseconds until the nearest deadline: INFINITE when none, 0 once
    // one has passed.
    DWORD TimeLeft(ULONGLONG ullNow) const;
    // Ends the relay when a deadline has passed: true then, or once ended.
    bool EndOnDeadline(ULONGLONG ullNow);

    bool HasEnded() const { return m_bEnded; }
    CRelayOutcome::EEnd End() const { return m_eEnd; }
    ULONGLONG DurationMs() const { return m_ullEndedAt - m_ullStartedAt; }

  private:
    static constexpr ULONGLONG NONE = ~ULONGLONG{0};

    struct CSideState {
        bool m_bClosed = false;
        ULONGLONG m_ullHeldDue = NONE;  // of its piece waiting for room
    };

    static ULONGLONG Due(ULONGLONG ullSince, DWORD dwTimeout);
    CSideState& Of(ESide side) { return side == ESide::Client ? m_Client : m_Remote; }
    ULONGLONG IdleDue() const;
    void Finish(CRelayOutcome::EEnd eEnd, ULONGLONG ullNow);

    const DWORD m_dwWriteTimeout;
    const DWORD m_dwIdleTimeout;
    const DWORD m_dwHalfCloseTimeout;
    const bool m_bHalfClose;
    const ULONGLONG m_ullStartedAt;
    ULONGLONG m_ullLastMoved;
    ULONGLONG m_ullHalfCloseDue = NONE;
    CSideState m_Client;
    CSideState m_Remote;
    bool m_bEnded = false;
    CRelayOutcome::EEnd m_eEnd = CRelayOutcome::EEnd::Error;
    ULONGLONG m_ullEndedAt;
};
