// What a connection served on an event thread needs of the thread that owns
// it: the thread's port and name lookups, the pool's workers for what must block, and a way
// to end. Called on the owning event thread only.
#pragma once

#include <memory>

#include "threadpool/CThreadPoolPayload.h"

class CEventConnection;
class CEventPort;
class CEventResolver;
class CLoginGuard;

class IEventConnectionOwner {
  public:
    virtual CEventPort& Port() = 0;
    // The thread's name lookups.
    virtual CEventResolver& Resolver() = 0;
    // The process's guard of user name / password logins.
    virtual CLoginGuard& Logins() = 0;
    // Hands work to the pool without waiting for room; false when the queue
    // refuses it (the work is freed).
    virtual bool PostToWorkers(std::unique_ptr<CThreadPoolPayload> pWork) = 0;
    // The connection is done: the owner frees it after the port's round, so
    // that nothing of it is touched while the port is still reporting.
    virtual void OnConnectionEnded(CEventConnection& connection) = 0;

  protected:
    ~IEventConnectionOwner() = default;
};
