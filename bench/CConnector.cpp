#include "bench/CConnector.h"

#include <cstring>
#include <string>

#include "bench/CBenchError.h"
#include "net/socket/CAddressList.h"

namespace {

// Every destination of the generator listens on 127.0.0.1.
constexpr uint8_t LOOPBACK[4] = {127, 0, 0, 1};

constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_NO_AUTHENTICATION = 0;
constexpr uint8_t SOCKS5_CONNECT = 1;
constexpr uint8_t SOCKS5_BIND = 2;
constexpr uint8_t SOCKS5_UDP_ASSOCIATE = 3;
constexpr uint8_t ANY[4] = {0, 0, 0, 0};
constexpr uint8_t SOCKS5_IPV4 = 1;
constexpr uint8_t SOCKS5_DOMAIN = 3;
constexpr uint8_t SOCKS5_IPV6 = 4;
constexpr uint8_t SOCKS4_VERSION = 4;
constexpr uint8_t SOCKS4_CONNECT = 1;
constexpr uint8_t SOCKS4_GRANTED = 90;

sockaddr_in DestinationAddress(unsigned nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port needs converting to network byte order; LOOPBACK is already in it and is copied as
    // it stands.
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    std::memcpy(&address.sin_addr, LOOPBACK, sizeof LOOPBACK);
    return address;
}

// Returns the reply's bound address and port (zero unless IPv4); sReply
// names the reply in errors.
sockaddr_in ReadSocks5Reply(CBenchSocket& socket, const std::string& sReply) {
    const std::string sDoing = "reading the " + sReply;
    uint8_t reply[4];
    // These are the version, the status, a reserved byte and the address type. The type has to be
    // known before the length of the rest is.
    socket.ReceiveAll(reply, sizeof reply, sDoing.c_str());
    if (reply[0] != SOCKS5_VERSION || reply[1] != 0) {
        throw CBenchError(sReply + " " + std::to_string(reply[1]), false);
    }
    // The reply must be read to its exact end, because the bytes after it belong to the relayed
    // data or to a BIND's second reply. IPv4 leaves 4 + 2 = 6 bytes, IPv6 16 + 2 = 18, and a
    // domain of 9 characters 9 + 2 = 11 after its length byte.
    size_t nRest = 2;  // the bound port
    if (reply[3] == SOCKS5_IPV4) {
        nRest += 4;
    } else if (reply[3] == SOCKS5_IPV6) {
        nRest += 16;
    } else if (reply[3] == SOCKS5_DOMAIN) {
        uint8_t nLength = 0;
        socket.ReceiveAll(&nLength, 1, sDoing.c_str());
        nRest += nLength;
    } else {
        throw CBenchError(sReply + " with address type " + std::to_string(reply[3]), false);
    }
    // Fits the longest case, a domain of 255 bytes and the port.
    uint8_t bound[2 + 255];
    socket.ReceiveAll(bound, nRest, sDoing.c_str());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Address and port arrive in network byte order, which sockaddr_in uses too, so neither is
    // converted.
    if (reply[3] == SOCKS5_IPV4) {
        std::memcpy(&address.sin_addr, bound, 4);
        std::memcpy(&address.sin_port, bound + 4, 2);
    }
    return address;
}

}  // namespace

CConnector::CConnector(const CBenchOptions& options)
    : m_bDirect(options.m_bDirect),
      m_bSocks4(options.m_bSocks4),
      m_nStallSeconds(options.m_nStallSeconds) {
    // Direct mode never looks the proxy up, so m_nProxyLength stays 0.
    if (m_bDirect) {
        return;
    }
    addrinfo hints{};
    // The proxy may have an IPv4 or an IPv6 address; m_ProxyAddress is a sockaddr_storage so that
    // either fits.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    CAddressList list;
    const std::string sPort = std::to_string(options.m_nProxyPort);
    const int nResult = list.Resolve(options.m_sProxyHost.c_str(), sPort.c_str(), hints);
    if (nResult != 0) {
        throw CBenchError(
            "cannot resolve the proxy " + options.m_sProxyHost + ": " + gai_strerror(nResult),
            false);
    }
    // Only the first address found is used. It is copied because list ends with this constructor.
    std::memcpy(&m_ProxyAddress, list.GetFirst()->ai_addr, list.GetFirst()->ai_addrlen);
    m_nProxyLength = static_cast<int>(list.GetFirst()->ai_addrlen);
}

std::unique_ptr<CBenchSocket> CConnector::Open(unsigned nPort) const {
    if (m_bDirect) {
        auto pSocket = std::make_unique<CBenchSocket>();
        const sockaddr_in address = DestinationAddress(nPort);
        pSocket->Open(reinterpret_cast<const sockaddr*>(&address), sizeof address, m_nStallSeconds);
        return pSocket;
    }
    auto pSocket = Reach();
    Negotiate(*pSocket, nPort);
    return pSocket;
}

std::unique_ptr<CBenchSocket> CConnector::Reach() const {
    auto pSocket = std::make_unique<CBenchSocket>();
    pSocket->Open(reinterpret_cast<const sockaddr*>(&m_ProxyAddress), m_nProxyLength,
                  m_nStallSeconds);
    return pSocket;
}

void CConnector::Negotiate(CBenchSocket& socket, unsigned nPort) const {
    if (m_bSocks4) {
        NegotiateSocks4(socket, nPort);
    } else {
        NegotiateSocks5(socket, SOCKS5_CONNECT, LOOPBACK, nPort);
    }
}

std::unique_ptr<CBenchSocket> CConnector::Associate(sockaddr_in& relay) const {
    auto pSocket = Reach();
    relay = NegotiateSocks5(*pSocket, SOCKS5_UDP_ASSOCIATE, ANY, 0);
    return pSocket;
}

std::unique_ptr<CBenchSocket> CConnector::Bind(sockaddr_in& announced) const {
    auto pSocket = Reach();
    announced = NegotiateSocks5(*pSocket, SOCKS5_BIND, LOOPBACK, 0);
    return pSocket;
}

void CConnector::AwaitBindPeer(CBenchSocket& socket) {
    // Only the status matters here: a refusal throws, and the address in the reply is dropped.
    ReadSocks5Reply(socket, "second BIND reply");
}

sockaddr_in CConnector::NegotiateSocks5(CBenchSocket& socket, uint8_t nCommand,
                                        const uint8_t* pAddress, unsigned nPort) const {
    const uint8_t greeting[] = {SOCKS5_VERSION, 1, SOCKS5_NO_AUTHENTICATION};
    socket.SendAll(greeting, sizeof greeting, "offering the SOCKS 5 method");
    uint8_t choice[2];
    socket.ReceiveAll(choice, sizeof choice, "reading the SOCKS 5 method");
    if (choice[0] != SOCKS5_VERSION || choice[1] != SOCKS5_NO_AUTHENTICATION) {
        throw CBenchError("the proxy refused SOCKS 5 without authentication", false);
    }
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    const uint8_t request[] = {SOCKS5_VERSION,
                               nCommand,
                               0,
                               SOCKS5_IPV4,
                               pAddress[0],
                               pAddress[1],
                               pAddress[2],
                               pAddress[3],
                               static_cast<uint8_t>(nPort >> 8),
                               static_cast<uint8_t>(nPort)};
    socket.SendAll(request, sizeof request, "sending the SOCKS 5 request");
    return ReadSocks5Reply(socket, "SOCKS 5 reply");
}

void CConnector::NegotiateSocks4(CBenchSocket& socket, unsigned nPort) const {
    // Unlike SOCKS 5, the port comes before the address. The last 0 ends an empty user id.
    const uint8_t request[] = {SOCKS4_VERSION,
                               SOCKS4_CONNECT,
                               static_cast<uint8_t>(nPort >> 8),
                               static_cast<uint8_t>(nPort),
                               LOOPBACK[0],
                               LOOPBACK[1],
                               LOOPBACK[2],
                               LOOPBACK[3],
                               0};
    socket.SendAll(request, sizeof request, "sending the SOCKS 4 request");
    uint8_t reply[8];
    socket.ReceiveAll(reply, sizeof reply, "reading the SOCKS 4 reply");
    // A SOCKS 4 reply starts with 0, not with the version 4. The six bytes after the status are
    // read only to clear them from the stream.
    if (reply[0] != 0 || reply[1] != SOCKS4_GRANTED) {
        throw CBenchError("SOCKS 4 reply " + std::to_string(reply[1]), false);
    }
}
