#include "socks/CMySocksClient.h"

#include <cstdio>
#include <cstring>

#include "net/FormatText.h"
#include "socks/CSocksClientConnection.h"

CMySocksClient::CMySocksClient(const CWorkerSetup& setup, const CSocksServerSettings& settings,
                               IVarnelError& errorSink)
    : CSocksClient(setup, settings, errorSink) {}

CMySocksClient::~CMySocksClient() = default;

bool CMySocksClient::AllowClientConnection() {
    WriteLine(FormatText("Accepting client connection from %s\n", m_sClientAddress.c_str()));
    return true;
}

bool CMySocksClient::OnBeginRelay() {
    WriteLine(RelayLine("Begining SOCKS5: %s:%d - %s:%d\n", "Begining SOCKS4: %s:%d - %s:%d\n"));
    return true;
}

void CMySocksClient::OnEndRelay() {
    WriteLine(RelayLine("Ending SOCKS5: %s:%d - %s:%d\n", "Ending SOCKS4: %s:%d - %s:%d\n"));
}

std::string CMySocksClient::RelayLine(const char* pszSocks5Format,
                                      const char* pszSocks4Format) const {
    // The port sits at the same place in IPv4 and IPv6 socket addresses.
    uint16_t nClientPort;
    std::memcpy(&nClientPort, reinterpret_cast<const BYTE*>(&m_pConnection->m_Address) + 2,
                sizeof(nClientPort));
    return FormatText(m_ConnectionRequest.m_bSocks5 ? pszSocks5Format : pszSocks4Format,
                      m_sClientAddress.c_str(), ntohs(nClientPort),
                      PrintableText(m_sRemoteHost).c_str(), m_nRemotePort);
}

// One call per line and an immediate flush, also when stdout is a pipe, so
// that lines of different workers interleave only whole.
void CMySocksClient::WriteLine(const std::string& sLine) {
    std::fwrite(sLine.data(), 1, sLine.size(), stdout);
    std::fflush(stdout);
}
