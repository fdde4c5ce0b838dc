#include "test_socket_pair.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::string AddressText(const sockaddr_storage& address) {
    char szHost[INET6_ADDRSTRLEN] = {};
    unsigned nPort = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, szHost, sizeof szHost);
        nPort = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, szHost, sizeof szHost);
        nPort = ntohs(v6.sin6_port);
    }
    return std::string(szHost) + ":" + std::to_string(nPort);
}

sockaddr_storage LocalAddress(SOCKET hSocket) {
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        throw std::runtime_error("getsockname failed");
    }
    return address;
}

}  // namespace

CLoopbackPair::CLoopbackPair() {
    ListenOnLoopback(m_Listener);
    m_Client.CreateConnected("127.0.0.1", LocalPort(m_Listener.GetHandle()), SOCK_STREAM, AF_UNSPEC,
                             0);
    sockaddr_storage peer{};
    int nLength = sizeof peer;
    m_Listener.Accept(m_Server, reinterpret_cast<sockaddr*>(&peer), &nLength);
}

void ListenOnLoopback(CWSocket& listener) {
    listener.SetLocalBindAddress("127.0.0.1");
    listener.CreateBound(0, SOCK_STREAM, AF_INET);
    listener.Listen(SOMAXCONN);
}

std::string LocalAddressText(SOCKET hSocket) {
    return AddressText(LocalAddress(hSocket));
}

std::string PeerAddressText(SOCKET hSocket) {
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getpeername(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        throw std::runtime_error("getpeername failed");
    }
    return AddressText(address);
}

unsigned LocalPort(SOCKET hSocket) {
    const sockaddr_storage address = LocalAddress(hSocket);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

int LocalFamily(SOCKET hSocket) {
    return LocalAddress(hSocket).ss_family;
}

std::string ReceiveText(CWSocket& socket, int nLength) {
    std::string text(static_cast<size_t>(nLength), '\0');
    text.resize(static_cast<size_t>(socket.Receive(text.data(), nLength, 0)));
    return text;
}

void StartConnect(CWSocket& socket, HANDLE hEvent, unsigned nPort) {
    socket.Create(SOCK_STREAM, 0, AF_INET);
    ASSERT_EQ(WSAEventSelect(socket.GetHandle(), hEvent, FD_CONNECT), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    EXPECT_EQ(WSAConnect(socket.GetHandle(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                         nullptr, nullptr, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}
