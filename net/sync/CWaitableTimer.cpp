#include "net/sync/CWaitableTimer.h"

#include <cstdint>

CWaitableTimer::CWaitableTimer() : m_hTimer(nullptr) {}

CWaitableTimer::~CWaitableTimer() {
    Close();
}

void CWaitableTimer::Close() {
    if (m_hTimer != nullptr) {
        CloseHandle(m_hTimer);
        m_hTimer = nullptr;
    }
}

bool CWaitableTimer::Create(bool bManualReset, const char* pszName,
                            LPSECURITY_ATTRIBUTES pSecurityAttributes) {
    Close();
    m_hTimer = CreateWaitableTimerA(pSecurityAttributes, bManualReset ? TRUE : FALSE, pszName);
    return m_hTimer != nullptr;
}

bool CWaitableTimer::SetRelativeDueTime(unsigned nMilliseconds,
                                        PTIMERAPCROUTINE pfnCompletionRoutine,
                                        void* pArgToCompletionRoutine, bool bResume) {
    // Negative: relative to now, in 100-nanosecond units. 64 bits hold even
    // the largest count of milliseconds.
    LARGE_INTEGER dueTime;
    dueTime.QuadPart =
        static_cast<LONGLONG>(static_cast<uint64_t>(nMilliseconds)) * LONGLONG{-10000};
    return SetWaitableTimer(m_hTimer, &dueTime, 0, pfnCompletionRoutine, pArgToCompletionRoutine,
                            bResume ? TRUE : FALSE) != FALSE;
}
