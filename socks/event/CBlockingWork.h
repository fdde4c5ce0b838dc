// Work of an event thread's connection that must block for long (a
// password hash), run by a worker of the pool, which then posts the news
// back to the event thread: there the connection goes on, unless it has
// ended meanwhile and said so by clearing m_OnDone. The work holds all it
// uses, so a connection that ended leaves nothing it would touch.
#pragma once

#include <functional>
#include <memory>

#include "socks/event/CWorkerTask.h"

class CEventPort;

class CBlockingWork : public CWorkerTask {
  public:
    struct CAnswer {
        // Runs on the event thread; empty once the connection has ended.
        std::function<void()> m_OnDone;
    };

    CBlockingWork(CEventPort& port, std::shared_ptr<CAnswer> pAnswer, std::function<void()> work);
    void Run() override;

  private:
    CEventPort& m_Port;
    std::shared_ptr<CAnswer> m_pAnswer;
    std::function<void()> m_Work;
};
