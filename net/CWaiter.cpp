/*
 * Puts threads to sleep and wakes them through lists of waiting nodes. A waiter counts its wakes,
 * so one that comes before Sleep is not lost. The lists take no lock, so their callers must
 * serialize access.
 */
#include "net/CWaiter.h"

#include <chrono>

CWaiter& CWaiter::ForThisThread() {
    thread_local CWaiter waiter;
    return waiter;
}

void CWaiter::Wake() {
    {
        std::lock_guard lock(m_Mutex);
        ++m_nWakes;
    }
    m_Woken.notify_one();
}

void CWaiter::Reset() {
    std::lock_guard lock(m_Mutex);
    m_nWakes = 0;
}

bool CWaiter::Sleep(int nMilliseconds) {
    std::unique_lock lock(m_Mutex);
    const auto woken = [this] { return m_nWakes > 0; };
    // A negative time waits without limit; 0 only checks for a wake already counted.
    if (nMilliseconds < 0) {
        m_Woken.wait(lock, woken);
    } else if (!m_Woken.wait_for(lock, std::chrono::milliseconds(nMilliseconds), woken)) {
        return false;
    }
    --m_nWakes;
    return true;
}

void CWaiterList::Add(SWaitNode* pNode) {
    pNode->m_pPrev = m_pTail;
    pNode->m_pNext = nullptr;
    if (m_pTail != nullptr) {
        m_pTail->m_pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    m_pTail = pNode;
    pNode->m_bLinked = true;
}

bool CWaiterList::Remove(SWaitNode* pNode) {
    // WakeOne has already unlinked this node, so false tells the caller that a wake was sent to
    // it.
    if (!pNode->m_bLinked) {
        return false;
    }
    (pNode->m_pPrev != nullptr ? pNode->m_pPrev->m_pNext : m_pHead) = pNode->m_pNext;
    (pNode->m_pNext != nullptr ? pNode->m_pNext->m_pPrev : m_pTail) = pNode->m_pPrev;
    pNode->m_bLinked = false;
    return true;
}

void CWaiterList::WakeOne() {
    if (m_pTail != nullptr) {
        SWaitNode* pNode = m_pTail;
        // Unlinking first ensures that a registration is woken only once.
        Remove(pNode);
        pNode->m_pWaiter->Wake();
    }
}

void CWaiterList::WakeAll() {
    while (m_pTail != nullptr) {
        WakeOne();
    }
}
