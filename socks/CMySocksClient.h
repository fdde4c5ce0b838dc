// The client class of this system's pool: CSocksClient with one line for each
// accepted client and for the start and end of each relay. The lines go out
// through the error sink, like the client's errors, so that all of them
// leave by one way.
#pragma once

#include "socks/CSocksClient.h"

class CMySocksClient : public CSocksClient {
  public:
    CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                   IVarnelError& errorSink);
    ~CMySocksClient() override;

    bool AllowClientConnection() override;
    bool OnBeginRelay() override;
    void OnEndRelay() override;

  private:
    void ReportRelayLine(const char* pszSocks5Format, const char* pszSocks4Format);
};
