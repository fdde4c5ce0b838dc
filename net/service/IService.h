// What a process run as a service does, driven by CServiceHost.
#pragma once

#include "net/Platform.h"
#include "net/service/IServiceStatus.h"

class IService {
  public:
    // On the service's own thread, with start pending reported: starts, reports
    // running through status once it serves, serves until StopService has
    // asked it to end, and returns its exit code: 0 after an orderly stop,
    // another value for a failure (a start-up that failed among them).
    virtual DWORD RunService(IServiceStatus& status) = 0;
    // On the service manager's control thread, for a stop or the system's
    // shutdown, with stop pending reported: asks RunService to end. Comes
    // once, and only while running. The manager waits for its return (on
    // Windows up to 30 s), so it blocks no longer than a stop takes.
    virtual void StopService() = 0;
    // On the service manager's control thread, for the parameter-change
    // control, while running: reads the settings again. Returns once done.
    virtual void ReloadService() = 0;

  protected:
    ~IService() = default;
};
