// A counting semaphore with a maximum.
#pragma once

#include <mutex>

#include "net/Platform.h"
#include "net/linux/CKernelObject.h"

class CSemaphoreObject : public CKernelObject {
  public:
    CSemaphoreObject(LONG lInitialCount, LONG lMaximumCount);

    // Fails, changing nothing, when the count would pass the maximum.
    bool ReleaseCount(LONG lReleaseCount, LONG* pPreviousCount);

    EState TryAcquire(const pollfd* pFd, bool bConsume) override;
    bool AddWaiter(SWaitNode* pNode, pollfd* pFd) override;
    void RemoveWaiter(SWaitNode* pNode, bool bAcquired) override;

  private:
    std::mutex m_Mutex;
    LONG m_lCount = 0;
    const LONG m_lMaximum;
    CWaiterList m_Waiters;
};
