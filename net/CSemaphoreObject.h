// A counting semaphore with a maximum.
#pragma once

#include <mutex>

#include "net/CKernelObject.h"
#include "net/CSignalFd.h"
#include "net/Platform.h"

class CSemaphoreObject : public CKernelObject {
  public:
    CSemaphoreObject(LONG lInitialCount, LONG lMaximumCount);

    // Fails, changing nothing, when the count would pass the maximum.
    bool ReleaseCount(LONG lReleaseCount, LONG* pPreviousCount);

    int AddPollFds(pollfd* pFds) override;
    EState TryAcquire(const pollfd* pFds, bool bConsume) override;
    bool NeedsPoll() override { return false; }
    void AddWaiter(SWaitNode* pNode) override;
    void RemoveWaiter(SWaitNode* pNode, bool bAcquired) override;

  private:
    std::mutex m_Mutex;
    LONG m_lCount = 0;
    const LONG m_lMaximum;
    CSignalFd m_Signal;  // readable while the count is above zero
    CWaiterList m_Waiters;
};
