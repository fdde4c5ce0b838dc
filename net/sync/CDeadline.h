// A moment by which a wait must end, on the tick count (GetTickCount64), or
// none. Made from a time-out when the waiting starts, it tells each wait on
// the way how long it may still take.
#pragma once

#include "net/Platform.h"

class CDeadline {
  public:
    // None: it never passes.
    CDeadline() = default;
    // dwTimeout milliseconds from now; INFINITE, as in a wait, makes none.
    // The tick count has passed part of its current millisecond already, so
    // one tick more keeps a wait from ending before its whole time-out.
    explicit CDeadline(DWORD dwTimeout)
        : m_ullEnd(dwTimeout == INFINITE
                       ? NONE
                       : GetTickCount64() + dwTimeout + (dwTimeout != 0 ? 1 : 0)) {}

    // Milliseconds left, for a wait: INFINITE when none, 0 once passed.
    DWORD Remaining() const {
        if (m_ullEnd == NONE) {
            return INFINITE;
        }
        const ULONGLONG ullNow = GetTickCount64();
        return ullNow < m_ullEnd ? static_cast<DWORD>(m_ullEnd - ullNow) : 0;
    }
    bool HasPassed() const { return Remaining() == 0; }

  private:
    static constexpr ULONGLONG NONE = ~ULONGLONG{0};

    ULONGLONG m_ullEnd = NONE;
};
