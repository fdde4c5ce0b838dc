// One request travelling through a pool queue, moved in by the producer and
// moved out by the worker that takes it, its payload with it.
#pragma once

#include <memory>

#include "net/Platform.h"
#include "threadpool/CThreadPoolPayload.h"

// Ends the worker that takes it; never reaches the request handler.
constexpr DWORD THREADPOOL_CLOSE_REQUEST = 0;
// Passed with its payload to the client's request handler.
constexpr DWORD THREADPOOL_WORK_REQUEST = 1;

class CThreadPoolRequest {
  public:
    CThreadPoolRequest();
    ~CThreadPoolRequest();
    CThreadPoolRequest(CThreadPoolRequest&& other) noexcept;
    CThreadPoolRequest& operator=(CThreadPoolRequest&& other) noexcept;

    BOOL m_bDirected = FALSE;                     // for the one worker m_nThreadIndex only
    int m_nThreadIndex = -1;                      // -1 when not directed
    std::unique_ptr<CThreadPoolPayload> m_pData;  // may be null
    DWORD m_dwKind = THREADPOOL_WORK_REQUEST;
};
