#include "net/event/CSplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "net/socket/CWSocketException.h"

CSplicePipe::CSplicePipe(int nCapacity) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    if (fcntl(fds[1], F_GETPIPE_SZ) < nCapacity && fcntl(fds[1], F_SETPIPE_SZ, nCapacity) < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    m_nReadEnd = fds[0];
    m_nWriteEnd = fds[1];
}

CSplicePipe::~CSplicePipe() {
    if (m_nWriteEnd >= 0) {
        close(m_nReadEnd);
        close(m_nWriteEnd);
    }
}

int CSplicePipe::Fill(SOCKET s, int nMax) {
    const ssize_t n = splice(s, nullptr, m_nWriteEnd, nullptr, static_cast<size_t>(nMax),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // Saved at once, since the call below may change errno. Reading is enabled again whatever the
    // outcome, so that the tied event can report later data.
    const int nError = errno;
    WSAReenableSelect(s, FD_READ);
    if (n < 0) {
        // A full pipe gives EAGAIN too, not just a socket without data.
        if (nError == EAGAIN) {
            return WOULD_BLOCK;
        }
        ThrowSocketError(nError);
    }
    m_nPending += static_cast<int>(n);
    return static_cast<int>(n);
}

namespace {

// Each call hands on at most this much of a piece, so that the reader starts
// on the first part while the rest follows and the socket's lock is let go
// between the parts. On loopback one call for a whole 256 KiB piece moved
// half as much on one connection for twice the CPU.
constexpr int DRAIN_STEP = 32 * 1024;

}  // namespace

int CSplicePipe::Drain(SOCKET s) {
    while (m_nPending > 0) {
        const ssize_t n = splice(m_nReadEnd, nullptr, s, nullptr,
                                 static_cast<size_t>(std::min(m_nPending, DRAIN_STEP)),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0) {
            const int nError = errno;
            if (nError == EAGAIN) {
                WSAReenableSelect(s, FD_WRITE);  // room is reported once there is some
                break;
            }
            ThrowSocketError(nError);
        }
        m_nPending -= static_cast<int>(n);
    }
    return m_nPending;
}
