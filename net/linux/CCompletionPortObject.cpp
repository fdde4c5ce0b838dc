/*
 * Keeps posted packets in a queue whose lock also guards the list of waiting threads; a post wakes
 * one waiter, which must still fetch its packet with TryTake.
 */
#include "net/linux/CCompletionPortObject.h"

#include <new>

bool CCompletionPortObject::Post(const SPacket& packet) {
    std::lock_guard lock(m_Mutex);
    try {
        m_Packets.push_back(packet);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    m_Waiters.WakeOne();
    return true;
}

bool CCompletionPortObject::AddWaiter(SWaitNode* pNode, pollfd* pFd) {
    std::lock_guard lock(m_Mutex);
    m_Waiters.Add(pNode);
    *pFd = {-1, 0, 0};
    return !m_Packets.empty();
}

void CCompletionPortObject::RemoveWaiter(SWaitNode* pNode, bool bAcquired) {
    std::lock_guard lock(m_Mutex);
    // A node already out of the list means a wake was spent on this thread. If it did not acquire
    // the port, the wake is passed on, or a packet could lie while others sleep.
    if (!m_Waiters.Remove(pNode) && !bAcquired && !m_Packets.empty()) {
        m_Waiters.WakeOne();
    }
}

bool CCompletionPortObject::TryTake(SPacket* pPacket) {
    std::lock_guard lock(m_Mutex);
    if (m_Packets.empty()) {
        return false;
    }
    *pPacket = m_Packets.front();
    m_Packets.pop_front();
    return true;
}

CKernelObject::EState CCompletionPortObject::TryAcquire(const pollfd*, bool) {
    std::lock_guard lock(m_Mutex);
    return m_Packets.empty() ? EState::NotSignalled : EState::Signalled;
}
