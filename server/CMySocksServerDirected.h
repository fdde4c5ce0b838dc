// The SOCKS server on the directed queue: every message it receives is printed as
// one console line.
#pragma once

#include <string>

#include "server/CSocksServer.h"
#include "socks/CMySocksClient.h"
#include "threadpool/CDirectedThreadPoolQueue.h"

class CMySocksServerDirected final : public CSocksServer<CMySocksClient, CDirectedThreadPoolQueue> {
  public:
    CMySocksServerDirected() = default;
    // Workers report through OnError until they end, so they end before
    // the object stops being this class.
    ~CMySocksServerDirected() { Stop(); }

    void OnError(const std::string& sMessage) override;
};
