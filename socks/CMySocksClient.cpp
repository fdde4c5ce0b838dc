/*
 * Writes a report line when a client is accepted and when its relay begins and ends; both hooks
 * that return a value return true, so neither turns a client away here.
 */
#include "socks/CMySocksClient.h"

#include "socks/CSocksClientConnection.h"
#include "socks/SocketAddressText.h"

CMySocksClient::CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                               IVarnelError& errorSink)
    : CSocksClient(setup, settings, errorSink) {}

CMySocksClient::~CMySocksClient() = default;

bool CMySocksClient::AllowClientConnection() {
    ReportError("Accepting client connection from %s", m_sClientAddress.c_str());
    return true;
}

bool CMySocksClient::OnBeginRelay() {
    ReportRelayLine("Begining SOCKS5: %s:%d - %s:%d", "Begining SOCKS4: %s:%d - %s:%d");
    return true;
}

void CMySocksClient::OnEndRelay() {
    ReportRelayLine("Ending SOCKS5: %s:%d - %s:%d", "Ending SOCKS4: %s:%d - %s:%d");
}

// Both formats must take the same arguments in the same order: text, number, text, number. The
// connection is dereferenced, so it must exist when either relay hook runs.
void CMySocksClient::ReportRelayLine(const char* pszSocks5Format, const char* pszSocks4Format) {
    ReportError(m_ConnectionRequest.m_bSocks5 ? pszSocks5Format : pszSocks4Format,
                m_sClientAddress.c_str(), PortOf(m_pConnection->GetAddress()),
                PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
}
