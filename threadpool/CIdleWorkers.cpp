#include "threadpool/CIdleWorkers.h"

#include <utility>

#include "net/sync/CSingleLock.h"

CIdleWorkers::CIdleWorkers(std::function<void()> onEveryWorkerBusy,
                           std::function<void()> onFreeAgain, DWORD dwNoticeInterval)
    : m_BusyNotices(dwNoticeInterval),
      m_OnEveryWorkerBusy(std::move(onEveryWorkerBusy)),
      m_OnFreeAgain(std::move(onFreeAgain)) {}

void CIdleWorkers::BeginWait() {
    const LONG lBefore = Change([](LONG l) { return (l + ONE_WAITING) & ~SHORTAGE_MARKED; });
    if ((lBefore & SHORTAGE_MARKED) != 0) {
        // The owner marks under the lock and says so before it lets go.
        CSingleLock lock(&m_NoticeLock, TRUE);
        m_OnFreeAgain();
    }
}

void CIdleWorkers::EndWait() {
    Change([](LONG l) { return l - ONE_WAITING; });
}

bool CIdleWorkers::ReportShortage() {
    // Nearly every post finds a worker waiting: that look takes no lock.
    if (Read() != 0) {
        return false;
    }
    CSingleLock lock(&m_NoticeLock, TRUE);
    const ULONGLONG ullNow = GetTickCount64();
    if (!m_BusyNotices.IsDue(ullNow) ||
        InterlockedCompareExchange(&m_lState, SHORTAGE_MARKED, 0) != 0) {
        return false;
    }
    m_BusyNotices.Happened(ullNow);
    m_OnEveryWorkerBusy();
    return true;
}

LONG CIdleWorkers::Waiting() {
    return Read() / ONE_WAITING;
}

LONG CIdleWorkers::Read() {
    return InterlockedCompareExchange(&m_lState, 0, 0);
}

LONG CIdleWorkers::Change(LONG (*change)(LONG)) {
    LONG lBefore = Read();
    for (;;) {
        const LONG lSeen = InterlockedCompareExchange(&m_lState, change(lBefore), lBefore);
        if (lSeen == lBefore) {
            return lBefore;
        }
        lBefore = lSeen;  // another thread changed it meanwhile: apply to what is there
    }
}
