/*
 * Keeps a count under one mutex: a release raises it and wakes waiters, a consuming wait lowers it
 * by one. A wake reserves nothing; the woken thread must still win a count in TryAcquire.
 */
#include "net/linux/CSemaphoreObject.h"

CSemaphoreObject::CSemaphoreObject(LONG lInitialCount, LONG lMaximumCount)
    : m_lCount(lInitialCount), m_lMaximum(lMaximumCount) {}

bool CSemaphoreObject::ReleaseCount(LONG lReleaseCount, LONG* pPreviousCount) {
    std::lock_guard lock(m_Mutex);
    // Comparing with the room left cannot overflow as a sum could: with count 3 and maximum 5,
    // releasing 2 passes and 3 fails.
    if (lReleaseCount <= 0 || lReleaseCount > m_lMaximum - m_lCount) {
        return false;
    }
    if (pPreviousCount != nullptr) {
        *pPreviousCount = m_lCount;
    }
    m_lCount += lReleaseCount;
    for (LONG i = 0; i < lReleaseCount; ++i) {
        m_Waiters.WakeOne();
    }
    return true;
}

bool CSemaphoreObject::AddWaiter(SWaitNode* pNode, pollfd* pFd) {
    std::lock_guard lock(m_Mutex);
    m_Waiters.Add(pNode);
    *pFd = {-1, 0, 0};
    return m_lCount > 0;
}

void CSemaphoreObject::RemoveWaiter(SWaitNode* pNode, bool bAcquired) {
    std::lock_guard lock(m_Mutex);
    // A node already off the list was woken; leaving empty-handed, it hands that wake to another
    // waiter.
    if (!m_Waiters.Remove(pNode) && !bAcquired && m_lCount > 0) {
        m_Waiters.WakeOne();
    }
}

CKernelObject::EState CSemaphoreObject::TryAcquire(const pollfd*, bool bConsume) {
    std::lock_guard lock(m_Mutex);
    if (m_lCount == 0) {
        return EState::NotSignalled;
    }
    if (bConsume) {
        --m_lCount;
    }
    return EState::Signalled;
}
