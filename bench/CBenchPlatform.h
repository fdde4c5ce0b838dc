// The few Linux specifics the load generator needs beyond the socket wrapper:
// socket options and addresses, the descriptor limit, and the figures of a
// process read from /proc. Everything else in bench/ is portable.
#pragma once

#include "bench/CProcessFigures.h"
#include "net/Platform.h"

class CBenchPlatform {
  public:
    // Raises the soft limit on open descriptors as far as the hard limit allows.
    static void RaiseDescriptorLimit();
    // The soft limit on open descriptors of this process, or of process
    // nPid (0 when it cannot be read).
    static unsigned GetDescriptorLimit();
    static unsigned GetDescriptorLimit(int nPid);
    // A receive, send or connect that makes no progress for nSeconds fails
    // with WSAEWOULDBLOCK (or EINPROGRESS for a connect).
    static void SetStallTimeout(SOCKET hSocket, unsigned nSeconds);
    static unsigned GetLocalPort(SOCKET hSocket);
    // Wakes every thread blocked on the socket without releasing the descriptor.
    static void Shutdown(SOCKET hSocket);
    // True once a receive would not block, within nMilliseconds; false
    // also when the wait fails.
    static bool WaitReadable(SOCKET hSocket, unsigned nMilliseconds);
    // Sums over the process and its descendants; false when the process
    // does not exist or cannot be read.
    static bool ReadProcessTree(int nPid, CProcessFigures& figures);
};
