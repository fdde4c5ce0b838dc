// One request travelling through a pool queue, copied in by the producer and
// copied out by the worker that takes it.
#pragma once

#include "net/Platform.h"

// Ends the worker that takes it; never reaches the request handler.
constexpr DWORD THREADPOOL_CLOSE_REQUEST = 0;
// Passed with its payload to the client's request handler.
constexpr DWORD THREADPOOL_WORK_REQUEST = 1;

class CThreadPoolRequest {
  public:
    CThreadPoolRequest();

    BOOL m_bDirected = FALSE;  // for the one worker m_nThreadIndex only
    int m_nThreadIndex = -1;   // -1 when not directed
    void* m_pData = nullptr;   // owned by the request while queued, then by the handler
    DWORD m_dwKind = THREADPOOL_WORK_REQUEST;
};
