// The lock of a kernel object: held for a few instructions, taken several
// times for every relayed piece and almost never contended, so its fast path
// is one atomic exchange inline instead of a call into the thread library. A
// thread that finds it held sleeps on a futex until the holder wakes it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "net/linux/CLastErrorKeeper.h"

class CObjectLock {
  public:
    CObjectLock() = default;
    CObjectLock(const CObjectLock&) = delete;
    CObjectLock& operator=(const CObjectLock&) = delete;

    void lock() {
        if (m_nState.exchange(HELD, std::memory_order_acquire) != FREE) {
            LockContended();
        }
    }
    void unlock() {
        if (m_nState.exchange(FREE, std::memory_order_release) == CONTENDED) {
            Futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }

  private:
    enum : int { FREE, HELD, CONTENDED };

    // Marks the lock contended, so that the holder's unlock wakes a sleeper;
    // the futex sleeps only while the lock is still marked so.
    void LockContended() {
        while (m_nState.exchange(CONTENDED, std::memory_order_acquire) != FREE) {
            Futex(FUTEX_WAIT_PRIVATE, CONTENDED);
        }
    }
    // A wait that finds the value changed fails with EAGAIN.
    void Futex(int nOperation, int nValue) {
        const CLastErrorKeeper keeper;
        syscall(SYS_futex, reinterpret_cast<int*>(&m_nState), nOperation, nValue, nullptr, nullptr,
                0);
    }

    std::atomic<int> m_nState{FREE};
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
};
