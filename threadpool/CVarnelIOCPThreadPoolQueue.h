// The completion port queue of the SOCKS server. Queued work requests own
// their payload, so closing or destroying the queue frees the payload of
// every work request still queued, which closes the waiting clients'
// connections; close requests and requests without payload are skipped.
//
// TRecord is the payload's type: the server instantiates it over its
// connection record, CVarnelIOCPThreadPoolQueue<CSocksClientConnection>.
#pragma once

#include "threadpool/CIOCPThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

template <class TRecord>
class CVarnelIOCPThreadPoolQueue : public CIOCPThreadPoolQueue {
  public:
    // The pool destroys its queue only after every worker has ended, so
    // nobody takes requests meanwhile.
    ~CVarnelIOCPThreadPoolQueue() override { FreeQueuedRecords(); }

    BOOL Close() override {
        FreeQueuedRecords();
        return CIOCPThreadPoolQueue::Close();
    }

  private:
    void FreeQueuedRecords() {
        CThreadPoolRequest request;
        while (IsCreated() && GetRequest(request, -1, 0, FALSE)) {
            if (request.m_dwKind == THREADPOOL_WORK_REQUEST && request.m_pData != nullptr) {
                delete static_cast<TRecord*>(request.m_pData);
            }
        }
    }
};
