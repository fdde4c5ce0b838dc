// Owner of one one-shot waitable timer, waited on together with events and
// sockets to bound each wait for data.
#pragma once

#include "net/Platform.h"

class CWaitableTimer {
  public:
    CWaitableTimer();
    virtual ~CWaitableTimer();
    CWaitableTimer(const CWaitableTimer&) = delete;
    CWaitableTimer& operator=(const CWaitableTimer&) = delete;

    void Close();
    // Closes a timer held before. On failure the reason is in GetLastError().
    bool Create(bool bManualReset, const char* pszName, LPSECURITY_ATTRIBUTES pSecurityAttributes);
    // Arms the timer once, due nMilliseconds from now; replaces an earlier
    // due time and resets a signalled timer.
    bool SetRelativeDueTime(unsigned nMilliseconds, PTIMERAPCROUTINE pfnCompletionRoutine,
                            void* pArgToCompletionRoutine, bool bResume);

    HANDLE m_hTimer;
};
