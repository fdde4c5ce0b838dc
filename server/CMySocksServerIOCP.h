// The SOCKS server on the completion port queue: every message it receives is printed as
// one console line.
#pragma once

#include <string>

#include "server/CSocksServer.h"
#include "socks/CMySocksClient.h"
#include "socks/CSocksClientConnection.h"
#include "threadpool/CVarnelIOCPThreadPoolQueue.h"

class CMySocksServerIOCP final
    : public CSocksServer<CMySocksClient, CVarnelIOCPThreadPoolQueue<CSocksClientConnection>> {
  public:
    CMySocksServerIOCP() = default;
    ~CMySocksServerIOCP() = default;

    void OnError(const std::string& sMessage) override;
};
