// The SOCKS server on the directed queue: every message it receives is printed as
// one console line.
#pragma once

#include <string>

#include "server/CSocksServer.h"
#include "socks/CMySocksClient.h"
#include "socks/CSocksClientConnection.h"
#include "threadpool/CVarnelDirectedThreadPoolQueue.h"

class CMySocksServerDirected final
    : public CSocksServer<CMySocksClient, CVarnelDirectedThreadPoolQueue<CSocksClientConnection>> {
  public:
    CMySocksServerDirected() = default;
    ~CMySocksServerDirected() = default;

    void OnError(const std::string& sMessage) override;
};
