// What a service tells the service manager about itself while it starts and
// stops. An interface, so that code built on every system can report through
// it without naming the host that only a system with a service manager builds.
#pragma once

#include "net/Platform.h"

class IServiceStatus {
  public:
    // Still starting; the next report comes within dwWaitHint ms.
    virtual void ReportStartPending(DWORD dwWaitHint) = 0;
    // Serving: from now on the service takes a stop and the system's shutdown.
    virtual void ReportRunning() = 0;
    // Still stopping; the next report comes within dwWaitHint ms.
    virtual void ReportStopPending(DWORD dwWaitHint) = 0;

  protected:
    ~IServiceStatus() = default;
};
