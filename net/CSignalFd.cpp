#include "net/CSignalFd.h"

#include <sys/eventfd.h>

#include <cstdint>

CSignalFd::CSignalFd() : m_Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void CSignalFd::Raise() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_Fd.Get(), &one, sizeof(one));
}

void CSignalFd::Clear() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(m_Fd.Get(), &value, sizeof(value));
}
