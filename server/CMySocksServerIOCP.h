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
    // Workers report through OnError until they end, so they end before
    // the object stops being this class.
    ~CMySocksServerIOCP() { Stop(); }

    void OnError(const std::string& sMessage) override;
};
