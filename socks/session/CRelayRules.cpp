#include "socks/session/CRelayRules.h"

#include <algorithm>

using EEnd = CRelayOutcome::EEnd;

CRelayRules::CRelayRules(const CSocksServerSettings& settings, ULONGLONG ullNow)
    : m_dwWriteTimeout(settings.m_WriteTimeout),
      m_dwIdleTimeout(settings.IdleLimit()),
      m_dwHalfCloseTimeout(settings.HalfCloseLimit()),
      m_bHalfClose(settings.m_HalfClose),
      m_ullStartedAt(ullNow),
      m_ullLastMoved(ullNow),
      m_ullEndedAt(ullNow) {}

void CRelayRules::OnMoved(ULONGLONG ullNow) {
    m_ullLastMoved = ullNow;
}

void CRelayRules::OnHeld(ESide side, ULONGLONG ullNow) {
    Of(side).m_ullHeldDue = Due(ullNow, m_dwWriteTimeout);
}

void CRelayRules::OnDelivered(ESide side) {
    Of(side).m_ullHeldDue = NONE;
}

// Without half-close a close ends the relay; with it, the second one does.
// The relay's end is the close that ended it.
CRelayRules::EClose CRelayRules::OnSourceClosed(ESide side, bool bReset, ULONGLONG ullNow) {
    Of(side).m_bClosed = true;
    const CSideState& other = side == ESide::Client ? m_Remote : m_Client;
    if (!m_bHalfClose || other.m_bClosed) {
        const EEnd eClosed = side == ESide::Client ? EEnd::ClientClosed : EEnd::RemoteClosed;
        Finish(bReset ? EEnd::Error : eClosed, ullNow);
        return EClose::End;
    }
    m_ullHalfCloseDue = Due(ullNow, m_dwHalfCloseTimeout);
    return EClose::PassOn;
}

void CRelayRules::OnFailed(ULONGLONG ullNow) {
    Finish(EEnd::Error, ullNow);
}

void CRelayRules::OnStopped(ULONGLONG ullNow) {
    Finish(EEnd::Stop, ullNow);
}

DWORD CRelayRules::TimeLeft(ULONGLONG ullNow) const {
    const ULONGLONG ullDue =
        std::min({m_Client.m_ullHeldDue, m_Remote.m_ullHeldDue, IdleDue(), m_ullHalfCloseDue});
    if (ullDue == NONE) {
        return INFINITE;
    }
    if (ullDue <= ullNow) {
        return 0;
    }
    return static_cast<DWORD>(std::min<ULONGLONG>(ullDue - ullNow, INFINITE - 1));
}

// Traffic the other way keeps neither a stalled piece nor a half-closed
// relay alive.
bool CRelayRules::EndOnDeadline(ULONGLONG ullNow) {
    if (m_bEnded) {
        return true;
    }
    if (std::min(m_Client.m_ullHeldDue, m_Remote.m_ullHeldDue) <= ullNow) {
        Finish(EEnd::WriteTimeout, ullNow);
    } else if (m_ullHalfCloseDue <= ullNow) {
        Finish(EEnd::HalfCloseTimeout, ullNow);
    } else if (IdleDue() <= ullNow) {
        Finish(EEnd::IdleTimeout, ullNow);
    }
    return m_bEnded;
}

// As CDeadline counts: the tick count has passed part of its current
// millisecond, so a time-out passes one tick after its whole length.
ULONGLONG CRelayRules::Due(ULONGLONG ullSince, DWORD dwTimeout) {
    if (dwTimeout == INFINITE) {
        return NONE;
    }
    return ullSince + dwTimeout + (dwTimeout != 0 ? 1 : 0);
}

// The idle time-out counts from the last byte moved.
ULONGLONG CRelayRules::IdleDue() const {
    return Due(m_ullLastMoved, m_dwIdleTimeout);
}

// The first end is the relay's.
void CRelayRules::Finish(EEnd eEnd, ULONGLONG ullNow) {
    if (m_bEnded) {
        return;
    }
    m_bEnded = true;
    m_eEnd = eEnd;
    m_ullEndedAt = ullNow;
}
