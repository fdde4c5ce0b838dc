// The SOCKS server on the completion port queue: every message it receives is printed as
// one console line.
#pragma once

#include <string>

#include "server/CSocksServer.h"
#include "socks/CMySocksClient.h"
#include "threadpool/CIOCPThreadPoolQueue.h"

class CMySocksServerIOCP final : public CSocksServer<CMySocksClient, CIOCPThreadPoolQueue> {
  public:
    CMySocksServerIOCP() = default;
    // Workers report through OnError until they end, so they end before
    // the object stops being this class.
    ~CMySocksServerIOCP() { Stop(); }

    void OnError(const std::string& sMessage) override;
};
