// The client class of this system's pool: CSocksClient with one console line
// for each accepted client and for the start and end of each relay.
#pragma once

#include <string>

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
    std::string RelayLine(const char* pszSocks5Format, const char* pszSocks4Format) const;
    static void WriteLine(const std::string& sLine);
};
