#include "socks/bind/BindLines.h"

#include <cstring>

#include "socks/metrics/CMetrics.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/session/CSocksSession.h"

namespace {

// In the form of a requested destination's text.
std::string AddressText(const sockaddr_in6& address) {
    if (address.sin6_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof(ipv4));
        return IPv4Text(reinterpret_cast<const BYTE*>(&ipv4.sin_addr));
    }
    return IPv6Text(address.sin6_addr.s6_addr, ':');
}

uint16_t PortOf(const sockaddr_in6& address) {
    return ::PortOf(reinterpret_cast<const sockaddr*>(&address));
}

std::string Shown(const CSocksSession& session) {
    return CSocksSession::PrintableText(session.RemoteHost());
}

}  // namespace

// The one format of the BIND lines: the client, the listening socket, the
// peer taken or the stranger turned away, and the host the client expects.
void ReportBindLine(CSocksSession& session, const char* pszEvent, const sockaddr_in6& address) {
    session.Report("%s SOCKS%d BIND: %s:%d - %s:%d for %s", pszEvent, session.IsSocks5() ? 5 : 4,
                   session.ClientAddressText().c_str(), session.ClientPort(),
                   AddressText(address).c_str(), PortOf(address), Shown(session).c_str());
}

void ReportBindZeroByte(CSocksSession& session) {
    session.Report(
        "CSocksClient::ServeBind, Refusing a host name with a zero byte, client:%s, remote "
        "host:%s:%d",
        session.ClientAddressText().c_str(), Shown(session).c_str(), session.RemotePort());
    session.Record().Refused(CMetrics::ERefusal::InvalidHostName);
}

void ReportBindRefusal(CSocksSession& session) {
    session.Report(
        "CSocksClient::ServeBind, Refusing a peer not allowed by the destination rules, "
        "client:%s, remote host:%s:%d",
        session.ClientAddressText().c_str(), Shown(session).c_str(), session.RemotePort());
    session.Record().Refused(CMetrics::ERefusal::DestinationNotAllowed);
}

void ReportBindOpenFailure(CSocksSession& session, int nError) {
    session.Report(
        "CSocksClient::ServeBind, Failed to open a listening socket for BIND, error:%d, "
        "client:%s, remote host:%s:%d",
        nError, session.ClientAddressText().c_str(), Shown(session).c_str(), session.RemotePort());
}

void ReportBindTimeout(CSocksSession& session) {
    session.Report(
        "CSocksClient::ServeBind, No connection to the BIND port within the connect "
        "timeout, client:%s, remote host:%s:%d",
        session.ClientAddressText().c_str(), Shown(session).c_str(), session.RemotePort());
}

void ReportBindWatchFailure(CSocksSession& session, unsigned nError) {
    session.Report(
        "CSocksClient::ServeBind, Failed in call to WSAEventSelect on the internet socket, "
        "error:%u, client:%s",
        nError, session.ClientAddressText().c_str());
}

void SetBindPeer(CSocksSession& session, const sockaddr_in6& address) {
    session.SetRemoteDestination(AddressText(address), PortOf(address));
}
