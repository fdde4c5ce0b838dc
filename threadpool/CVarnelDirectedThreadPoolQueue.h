// The directed queue of the SOCKS server. Queued work requests own their
// payload, so on destruction it frees the payload of every work request still
// queued; close requests and requests without payload are skipped.
//
// TRecord is the payload's type: the server instantiates it over its
// connection record, CVarnelDirectedThreadPoolQueue<CSocksClientConnection>,
// which keeps the thread pool free of the server's types.
#pragma once

#include "threadpool/CDirectedThreadPoolQueue.h"
#include "threadpool/CThreadPoolRequest.h"

template <class TRecord>
class CVarnelDirectedThreadPoolQueue : public CDirectedThreadPoolQueue {
  public:
    // No lock: the pool destroys its queue only after every worker has ended.
    ~CVarnelDirectedThreadPoolQueue() override {
        for (const CThreadPoolRequest& request : m_Requests) {
            if (request.m_dwKind == THREADPOOL_WORK_REQUEST && request.m_pData != nullptr) {
                delete static_cast<TRecord*>(request.m_pData);
            }
        }
    }
};
