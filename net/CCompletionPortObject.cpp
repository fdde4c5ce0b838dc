/*
 * A first-in, first-out queue of packets under one mutex, with m_Signal raised while it holds any
 * so that a poll can see it. Waiting and taking are separate steps: TryAcquire only reports, and
 * TryTake may still find the queue empty when another thread was quicker.
 */
#include "net/CCompletionPortObject.h"

#include <new>

bool CCompletionPortObject::Post(const SPacket& packet) {
    std::lock_guard lock(m_Mutex);
    try {
        m_Packets.push_back(packet);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Only the step from empty to one packet raises the signal; with more it is up already.
    if (m_Packets.size() == 1) {
        m_Signal.Raise();
    }
    m_Waiters.WakeOne();
    return true;
}

void CCompletionPortObject::AddWaiter(SWaitNode* pNode) {
    std::lock_guard lock(m_Mutex);
    m_Waiters.Add(pNode);
}

void CCompletionPortObject::RemoveWaiter(SWaitNode* pNode, bool bAcquired) {
    std::lock_guard lock(m_Mutex);
    // A node no longer in the list has been woken. If it leaves without acquiring while packets
    // remain, the wake goes to another waiter, which might otherwise sleep beside a waiting
    // packet.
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
    if (m_Packets.empty()) {
        // Cleared under the lock, so it cannot wipe out the signal of a Post that comes in
        // between.
        m_Signal.Clear();
    }
    return true;
}

int CCompletionPortObject::AddPollFds(pollfd* pFds) {
    std::lock_guard lock(m_Mutex);
    pFds[0] = {m_Signal.Get(), POLLIN, 0};
    return pFds[0].fd < 0 ? -1 : 1;
}

CKernelObject::EState CCompletionPortObject::TryAcquire(const pollfd*, bool) {
    std::lock_guard lock(m_Mutex);
    return m_Packets.empty() ? EState::NotSignalled : EState::Signalled;
}
