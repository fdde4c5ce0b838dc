#include "net/linux/CConsoleControl.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <thread>

namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Runs on the main thread before main(), so every later thread inherits the mask.
const bool g_bControlReady = [] {
    CConsoleControl::Instance();
    return true;
}();

}  // namespace

// Never destroyed: a control thread may still run while the process exits.
CConsoleControl& CConsoleControl::Instance() {
    static auto* pInstance = new CConsoleControl;
    return *pInstance;
}

CConsoleControl::CConsoleControl() {
    const sigset_t set = ControlSignals();
    // Blocked before the thread is created, so that it inherits the mask; sigwait needs its
    // signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this] { Dispatch(); }).detach();
}

bool CConsoleControl::Install(PHANDLER_ROUTINE pHandler) {
    std::lock_guard lock(m_Mutex);
    m_Handlers.push_back(pHandler);
    return true;
}

bool CConsoleControl::Remove(PHANDLER_ROUTINE pHandler) {
    std::lock_guard lock(m_Mutex);
    auto it = std::find(m_Handlers.rbegin(), m_Handlers.rend(), pHandler);
    if (it == m_Handlers.rend()) {
        return false;
    }
    // Turns the reverse iterator into a forward one to the same element. With handlers A, B, A,
    // removing A erases the last.
    m_Handlers.erase(std::next(it).base());
    return true;
}

void CConsoleControl::Dispatch() {
    const sigset_t set = ControlSignals();
    for (;;) {
        int nSignal = 0;
        if (sigwait(&set, &nSignal) == 0) {
            std::thread([this, nSignal] { RunHandlers(nSignal); }).detach();
        }
    }
}

void CConsoleControl::RunHandlers(int nSignal) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard lock(m_Mutex);
        handlers = m_Handlers;
    }
    const DWORD dwCtrlType = ControlTypeOf(nSignal);
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(dwCtrlType)) {
            return;
        }
    }
    if (dwCtrlType != CTRL_RELOAD_EVENT) {
        DefaultAction(nSignal);
    }
}

DWORD CConsoleControl::ControlTypeOf(int nSignal) {
    switch (nSignal) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        case SIGUSR1:
            return CTRL_RELOAD_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

void CConsoleControl::DefaultAction(int nSignal) {
    signal(nSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    // Unblocked only after the default action is restored, so raise ends the process by the signal
    // itself. Should it return, the exit code follows the shell's custom: 143 for SIGTERM (15).
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(nSignal);
    _exit(128 + nSignal);
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (HandlerRoutine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& control = CConsoleControl::Instance();
    const bool bDone = Add ? control.Install(HandlerRoutine) : control.Remove(HandlerRoutine);
    if (!bDone) {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return bDone ? TRUE : FALSE;
}
