#include "socks/CMySocksClient.h"

CMySocksClient::CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                               IVarnelError& errorSink, CLoginGuard& logins)
    : CSocksClient(setup, settings, errorSink, logins) {}

CMySocksClient::~CMySocksClient() = default;

bool CMySocksClient::ReportsConnections() const {
    return true;
}
