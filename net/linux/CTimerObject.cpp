#include "net/linux/CTimerObject.h"

#include <sys/timerfd.h>

#include <cstdint>

CTimerObject::CTimerObject(bool bManualReset)
    : m_bManualReset(bManualReset),
      m_Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

bool CTimerObject::ArmRelative(uint64_t nHundredsOfNanoseconds) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(nHundredsOfNanoseconds / 10000000);
    spec.it_value.tv_nsec = static_cast<long>(nHundredsOfNanoseconds % 10000000) * 100;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
        spec.it_value.tv_nsec = 1;  // zero would disarm; a due time of now fires at once
    }
    std::lock_guard lock(m_Mutex);
    m_bFired = false;
    // Arming again also resets the expiry count, so the timer is unsignalled.
    return timerfd_settime(m_Fd.Get(), 0, &spec, nullptr) == 0;
}

// The kernel tells when the timer is due: nothing to register.
bool CTimerObject::AddWaiter(SWaitNode*, pollfd* pFd) {
    std::lock_guard lock(m_Mutex);
    GetPollEntry(pFd);
    return m_bFired;
}

CKernelObject::EState CTimerObject::TryAcquire(const pollfd* pFd, bool bConsume) {
    std::lock_guard lock(m_Mutex);
    if (pFd != nullptr && (pFd->revents & POLLIN)) {
        m_bFired = true;
    }
    if (!m_bFired) {
        return pFd == nullptr ? EState::Unknown : EState::NotSignalled;
    }
    if (bConsume && !m_bManualReset) {
        m_bFired = false;
        uint64_t nExpirations;
        if (read(m_Fd.Get(), &nExpirations, sizeof(nExpirations)) != sizeof(nExpirations)) {
            return EState::NotSignalled;  // another waiter took it
        }
    }
    return EState::Signalled;
}
