// A completion port used as a first-in first-out queue of posted packets.
// Waiting on it tells that a packet may be there; taking one is separate.
#pragma once

#include <deque>
#include <mutex>

#include "net/Platform.h"
#include "net/linux/CKernelObject.h"

class CCompletionPortObject : public CKernelObject {
  public:
    struct SPacket {
        DWORD dwBytes;
        ULONG_PTR nKey;
        OVERLAPPED* pOverlapped;
    };

    bool Post(const SPacket& packet);
    bool TryTake(SPacket* pPacket);

    EState TryAcquire(const pollfd* pFd, bool bConsume) override;
    bool AddWaiter(SWaitNode* pNode, pollfd* pFd) override;
    void RemoveWaiter(SWaitNode* pNode, bool bAcquired) override;

  private:
    std::mutex m_Mutex;
    std::deque<SPacket> m_Packets;
    CWaiterList m_Waiters;
};
