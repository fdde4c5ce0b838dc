#include "net/CWaiter.h"

#include <chrono>

CWaiter& CWaiter::ForThisThread() {
    thread_local CWaiter waiter;
    return waiter;
}

void CWaiter::Reset() {
    while (m_Wakes.try_acquire()) {
    }
}

bool CWaiter::Sleep(int nMilliseconds) {
    if (nMilliseconds < 0) {
        m_Wakes.acquire();
        return true;
    }
    return m_Wakes.try_acquire_for(std::chrono::milliseconds(nMilliseconds));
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
    if (!pNode->m_bLinked) {
        return false;
    }
    (pNode->m_pPrev != nullptr ? pNode->m_pPrev->m_pNext : m_pHead) = pNode->m_pNext;
    (pNode->m_pNext != nullptr ? pNode->m_pNext->m_pPrev : m_pTail) = pNode->m_pPrev;
    pNode->m_bLinked = false;
    return true;
}

void CWaiterList::WakeOne() {
    if (m_pHead != nullptr) {
        SWaitNode* pNode = m_pHead;
        Remove(pNode);
        pNode->m_pWaiter->Wake();
    }
}

void CWaiterList::WakeAll() {
    while (m_pHead != nullptr) {
        WakeOne();
    }
}
