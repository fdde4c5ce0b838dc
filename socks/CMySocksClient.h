// The client class of this system's pool: CSocksClient whose sessions report
// a line for each accepted client and for the start and end of each relay.
// The lines go out through the error sink, like the client's errors, so
// that all of them leave by one way.
#pragma once

#include "socks/CSocksClient.h"

class CMySocksClient : public CSocksClient {
  public:
    CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                   IVarnelError& errorSink, CLoginGuard& logins);
    ~CMySocksClient() override;

    bool ReportsConnections() const override;
};
