// A time-out on an event port's thread: Start arms it, Cancel or the
// destructor disarms it, and when it falls due the port calls its task once,
// from Wait. Owned and used by the port's thread only.
#pragma once

#include <functional>

#include "net/event/CEventPort.h"

class CEventTimer {
  public:
    CEventTimer(CEventPort& port, std::function<void()> onDue);
    ~CEventTimer();
    CEventTimer(const CEventTimer&) = delete;
    CEventTimer& operator=(const CEventTimer&) = delete;

    // Due dwTimeout milliseconds from now, replacing an earlier due time;
    // INFINITE disarms it.
    void Start(DWORD dwTimeout);
    void Cancel();
    bool IsArmed() const { return m_bArmed; }

  private:
    void Disarm();
    friend class CEventPort;
    void Fire();

    CEventPort& m_Port;
    std::function<void()> m_OnDue;
    CEventPort::CTimers::iterator m_Position;
    bool m_bArmed = false;
};
