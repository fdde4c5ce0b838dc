// One event thread: its port and every connection handed to it, from the
// greeting to the close. The listener hands connections over through Post;
// everything else runs on the thread itself. Owned by the listener thread,
// which starts it, asks it to stop and waits for it.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/sync/CWinThread.h"
#include "socks/event/IEventConnectionOwner.h"
#include "socks/lookup/CEventResolver.h"

class CEventAcceptor;
class CEventThreads;
class CEventConnection;
class CNameCache;
class CSocksClientConnection;
class CLoginGuard;
class CThreadPoolServer;
class IClientIntake;
class IVarnelError;

class CEventThread final : public IEventConnectionOwner {
  public:
    // Everything given outlives the thread; pCache may be null (no cache).
    CEventThread(IVarnelError& errorSink, CLoginGuard& logins, CThreadPoolServer& workers,
                 CLookupTurns& turns, CNameCache* pCache);
    ~CEventThread();
    CEventThread(const CEventThread&) = delete;
    CEventThread& operator=(const CEventThread&) = delete;

    // Creates the port and its resolver and starts the thread; false with
    // the last error.
    bool Start();
    // From the listener: the thread serves the connection from now on.
    void Serve(std::unique_ptr<CSocksClientConnection> pConnection);
    // From the listener: the thread accepts connections from hListener
    // itself (see CEventSocket::AttachShared) until it stops, and serves
    // each one unless another of threads holds fewer: the connection goes
    // there. The port that accepts is the one that was waiting, often the
    // same one, so long connections would pile up on it.
    void Accept(SOCKET hListener, IClientIntake& intake, CEventThreads& threads);
    // The connections given to the thread and not yet ended; any thread.
    size_t Load() const { return m_nLoad.load(std::memory_order_relaxed); }
    // Ends every connection at once, then the thread.
    void RequestStop();
    // Returns once the thread has ended, after RequestStop.
    void Join();
    void Stop() {
        RequestStop();
        Join();
    }

    CEventPort& Port() override { return m_Port; }
    CEventResolver& Resolver() override { return m_Resolver; }
    CLoginGuard& Logins() override { return m_Logins; }
    bool PostToWorkers(std::unique_ptr<CThreadPoolPayload> pWork) override;
    void OnConnectionEnded(CEventConnection& connection) override;

  private:
    static UINT ThreadEntry(void* pParam);
    void Run();
    void Begin(std::unique_ptr<CSocksClientConnection> pConnection);
    void ServeAccepted(std::unique_ptr<CSocksClientConnection> pConnection, CEventThreads& threads);
    void EndAll();
    void FreeEnded();

    IVarnelError& m_ErrorSink;
    CLoginGuard& m_Logins;
    CThreadPoolServer& m_Workers;
    CEventPort m_Port;
    // Before the connections, whose lookups it holds.
    CEventResolver m_Resolver;
    std::unique_ptr<CWinThread> m_pThread;
    // The thread's own from here on.
    std::unordered_map<CEventConnection*, std::unique_ptr<CEventConnection>> m_Connections;
    std::vector<std::unique_ptr<CEventConnection>> m_Ended;
    std::unique_ptr<CEventAcceptor> m_pAcceptor;
    std::atomic<size_t> m_nLoad{0};
    bool m_bStopping = false;
};
