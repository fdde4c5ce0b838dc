// A one-shot waitable timer on a monotonic timerfd. The descriptor stays
// readable from expiry until the timer is armed again, which is exactly a
// manual-reset timer; an auto-reset timer reads it when a wait takes it.
#pragma once

#include <mutex>

#include "net/linux/CFileDescriptor.h"
#include "net/linux/CKernelObject.h"

class CTimerObject : public CKernelObject {
  public:
    explicit CTimerObject(bool bManualReset);
    bool IsValid() const { return m_Fd.IsValid(); }

    bool ArmRelative(uint64_t nHundredsOfNanoseconds);

    bool AddWaiter(SWaitNode* pNode, pollfd* pFd) override;
    void GetPollEntry(pollfd* pFd) override { *pFd = {m_Fd.Get(), POLLIN, 0}; }
    EState TryAcquire(const pollfd* pFd, bool bConsume) override;

  private:
    std::mutex m_Mutex;
    const bool m_bManualReset;
    CFileDescriptor m_Fd;
    bool m_bFired = false;  // expiry seen by a wait since the last arming
};
