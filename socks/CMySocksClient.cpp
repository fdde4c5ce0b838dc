#include "socks/CMySocksClient.h"

CMySocksClient::CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                               IVarnelError& errorSink)
    : CSocksClient(setup, settings, errorSink) {}

CMySocksClient::~CMySocksClient() = default;

bool CMySocksClient::ReportsConnections() const {
    return true;
}
