// The blocking name lookup of an event thread's connection, run by a worker
// of the pool. The answer is shared between the work and the connection:
// the worker fills it and posts it back to the event thread, where the
// connection takes it, unless the connection has ended meanwhile and said so
// by clearing m_OnAnswered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/CAddressList.h"
#include "socks/CWorkerTask.h"

class CEventPort;

class CLookupWork : public CWorkerTask {
  public:
    struct CAnswer {
        CAddressList m_Destinations;
        int m_nResult = 0;  // 0, or the resolver's code
        // Runs on the event thread; empty once the connection has ended.
        std::function<void()> m_OnAnswered;
    };

    CLookupWork(CEventPort& port, std::shared_ptr<CAnswer> pAnswer, std::string sHost,
                std::string sService);
    void Run() override;

  private:
    CEventPort& m_Port;
    std::shared_ptr<CAnswer> m_pAnswer;
    const std::string m_sHost;
    const std::string m_sService;
};
