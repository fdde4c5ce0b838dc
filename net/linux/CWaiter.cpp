/*
 * Lets a thread block on an eventfd of its own and links its stack-held nodes into the lists of
 * the objects it waits on. A wait calls Reset, registers its nodes and polls Fd. WakeOne unlinks
 * the newest node and calls Wake, which makes that descriptor readable.
 */
#include "net/linux/CWaiter.h"

#include <sys/eventfd.h>

#include <cstdint>
#include <utility>

#include "net/linux/CLastErrorKeeper.h"

CWaiter& CWaiter::ForThisThread() {
    thread_local CWaiter waiter;
    return waiter;
}

CWaiter::CWaiter() = default;

CFileDescriptor CWaiter::MakeDescriptor() {
    return CFileDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void CWaiter::Adopt(CFileDescriptor fd) {
    m_Fd = std::move(fd);
}

int CWaiter::Fd() {
    if (!m_Fd.IsValid()) {
        m_Fd = MakeDescriptor();
    }
    return m_Fd.Get();
}

void CWaiter::Wake() {
    // The exchange lets only the first wake since the last Reset write; later ones find true and
    // skip the system call.
    if (!m_bWoken.exchange(true, std::memory_order_acq_rel)) {
        const uint64_t one = 1;
        const CLastErrorKeeper keeper;
        [[maybe_unused]] ssize_t n = write(m_Fd.Get(), &one, sizeof(one));
    }
}

void CWaiter::Reset() {
    if (m_bWoken.exchange(false, std::memory_order_acq_rel)) {
        uint64_t value;
        // Empty when the waker has not written yet (EAGAIN).
        const CLastErrorKeeper keeper;
        [[maybe_unused]] ssize_t n = read(m_Fd.Get(), &value, sizeof(value));
    }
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
    // A node WakeOne already unlinked has stale neighbours, so the flag must be tested before they
    // are touched.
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
        // Unlinked before the wake, so the next WakeOne picks another node.
        Remove(pNode);
        pNode->m_pWaiter->Wake();
    }
}

void CWaiterList::WakeAll() {
    while (m_pTail != nullptr) {
        WakeOne();
    }
}
