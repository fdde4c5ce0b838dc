// How a pool's start, or the start-up of its workers, ended: the error, and
// which worker failed, if one did, and whether it was its thread's resume.
#pragma once

#include "net/Platform.h"

struct CPoolStartOutcome {
    bool m_bSucceeded = true;
    DWORD m_dwError = 0;
    // Counted from 0; -1 when no worker failed (the queue could not be made).
    int m_nFailedWorker = -1;
    bool m_bResumeFailed = false;

    explicit operator bool() const { return m_bSucceeded; }
};
