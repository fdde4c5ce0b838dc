/*
 * Keeps a flag and, once asked for, an eventfd whose readability follows it.
 */
#include "net/CSignalFd.h"

#include <sys/eventfd.h>

#include <cstdint>

int CSignalFd::Get() {
    if (!m_Fd.IsValid()) {
        // A raise that came before the descriptor existed becomes its initial count.
        m_Fd.Reset(eventfd(m_bRaised ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    return m_Fd.Get();
}

void CSignalFd::Raise() {
    m_bRaised = true;
    if (m_Fd.IsValid()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_Fd.Get(), &one, sizeof(one));
    }
}

void CSignalFd::Clear() {
    m_bRaised = false;
    if (m_Fd.IsValid()) {
        uint64_t value;
        // One read empties the counter, however many raises added up.
        [[maybe_unused]] ssize_t n = read(m_Fd.Get(), &value, sizeof(value));
    }
}
