// Console control events. SIGINT, SIGTERM, SIGHUP and SIGUSR1 are blocked in
// every thread from process start-up and taken by one dispatcher thread,
// which runs the installed handlers on a new thread for each event. With no
// handler, or when none returns TRUE, the signal's default action ends the
// process; a reload (SIGUSR1) is dropped instead, since nothing asked to be
// reloaded.
#pragma once

#include <mutex>
#include <vector>

#include "net/Platform.h"

class CConsoleControl {
  public:
    static CConsoleControl& Instance();

    bool Install(PHANDLER_ROUTINE pHandler);
    bool Remove(PHANDLER_ROUTINE pHandler);

  private:
    CConsoleControl();
    void Dispatch();
    void RunHandlers(int nSignal);
    static DWORD ControlTypeOf(int nSignal);
    [[noreturn]] static void DefaultAction(int nSignal);

    std::mutex m_Mutex;
    std::vector<PHANDLER_ROUTINE> m_Handlers;
};
