// The event threads of a server that has them: started together, handed
// the accepted connections in turn, and stopped together. Owned by the
// listener thread.
#pragma once

#include <memory>
#include <vector>

#include "server/CEventThread.h"
#include "socks/CSocksServerSettings.h"
#include "socks/lookup/CLookupTurns.h"
#include "socks/lookup/CNameCache.h"

class CEventThreads {
  public:
    CEventThreads() = default;
    // Only after the pool's workers have ended.
    ~CEventThreads();
    CEventThreads(const CEventThreads&) = delete;
    CEventThreads& operator=(const CEventThreads&) = delete;

    // Starts the settings' number of threads; false with the last error when
    // one cannot start (FailedIndex names it), the others stopped again.
    bool Start(const CSocksServerSettings& settings, IVarnelError& errorSink, CLoginGuard& logins,
               CThreadPoolServer& workers);
    int FailedIndex() const { return m_nFailedIndex; }
    bool IsEmpty() const { return m_Threads.empty(); }
    // Each connection goes to the next thread in turn.
    void Serve(std::unique_ptr<CSocksClientConnection> pConnection);
    // Each thread accepts from hListener itself, see CEventThread::Accept.
    void Accept(SOCKET hListener, IClientIntake& intake);
    // preferred, unless another thread holds fewer connections: the first
    // of those that hold the fewest. Any thread, once all have started.
    CEventThread& Lightest(CEventThread& preferred);
    // Every connection of every thread ends at once; returns once all have.
    // The threads' ports stay until destruction: a worker still looking a
    // name up for one of them posts its answer there.
    void Stop();

  private:
    // What the threads' lookups share: their turns by client address and,
    // with DnsCache, their answers.
    CLookupTurns m_LookupTurns;
    std::unique_ptr<CNameCache> m_pCache;
    std::vector<std::unique_ptr<CEventThread>> m_Threads;
    size_t m_nNext = 0;
    int m_nFailedIndex = -1;
};
