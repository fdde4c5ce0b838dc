// Work that an event thread hands to a worker of the pool because it must
// block: the worker runs it and the task reports back to its event thread.
#pragma once

#include "threadpool/CThreadPoolPayload.h"

class CWorkerTask : public CThreadPoolPayload {
  public:
    // On the worker's thread.
    virtual void Run() = 0;
};
