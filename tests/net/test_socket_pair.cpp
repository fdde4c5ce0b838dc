/*
 * Builds real TCP connections over the loopback interface for the socket tests and reads back what
 * the system says of them. A listener takes port 0, LocalPort asks the system which port it
 * became, and the client connects to that one. The address helpers all go through
 * sockaddr_storage, which has room for IPv4 and IPv6, and throw std::runtime_error when the system
 * refuses the query.
 */
#include "test_socket_pair.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#endif

#include <stdexcept>

namespace {

// IPv6 addresses get no brackets, so port 80 on ::1 reads "::1:80". A family other than the two
// gives ":0".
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

// Takes the port in host order and stores it in network order.
sockaddr_in LoopbackAddress(unsigned nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    return address;
}

}  // namespace

// One thread can do all three steps in this order because the system completes the connection from
// the listener's backlog: the blocking connect returns before Accept is called.
CLoopbackPair::CLoopbackPair() {
    ListenOnLoopback(m_Listener);
    ConnectToLoopback(m_Client, LocalPort(m_Listener.GetHandle()));
    sockaddr_storage peer{};
    int nLength = sizeof peer;
    m_Listener.Accept(m_Server, reinterpret_cast<sockaddr*>(&peer), &nLength);
}

void ListenOnLoopback(CWSocket& listener) {
    listener.SetLocalBindAddress("127.0.0.1");
    listener.CreateBound(0, SOCK_STREAM, AF_INET);
    listener.Listen(SOMAXCONN);
}

void ConnectToLoopback(CWSocket& socket, unsigned nPort) {
    const sockaddr_in address = LoopbackAddress(nPort);
    socket.Create(SOCK_STREAM, 0, AF_INET);
    socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool WaitReadable(const CWSocket& socket, unsigned nTimeoutMs) {
#if defined(_WIN32)
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(socket.GetHandle(), &readSet);
    // Whole seconds and the rest in microseconds: 1500 ms become 1 s and 500000 us.
    timeval timeout{static_cast<long>(nTimeoutMs / 1000),
                    static_cast<long>(nTimeoutMs % 1000 * 1000)};
    const int nReady = select(0, &readSet, nullptr, nullptr, &timeout);
#else
    // poll reports an error or a hang-up without being asked for it, so these count as readable
    // too.
    pollfd entry{socket.GetHandle(), POLLIN, 0};
    const int nReady = poll(&entry, 1, static_cast<int>(nTimeoutMs));
#endif
    if (nReady == SOCKET_ERROR) {
        throw std::runtime_error("waiting for the socket failed");
    }
    return nReady != 0;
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

// The text is made nLength long as the buffer and then cut to the count received: 5 bytes that
// arrive for a limit of 100 give 5 characters.
std::string ReceiveText(CWSocket& socket, int nLength) {
    std::string text(static_cast<size_t>(nLength), '\0');
    text.resize(static_cast<size_t>(socket.Receive(text.data(), nLength, 0)));
    return text;
}

void StartConnect(CWSocket& socket, HANDLE hEvent, unsigned nPort) {
    socket.Create(SOCK_STREAM, 0, AF_INET);
    // WSAEventSelect also makes the socket non-blocking, so it has to come before the connect. A
    // failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(WSAEventSelect(socket.GetHandle(), hEvent, FD_CONNECT), 0);
    const sockaddr_in address = LoopbackAddress(nPort);
    EXPECT_EQ(WSAConnect(socket.GetHandle(), reinterpret_cast<const sockaddr*>(&address),
                         sizeof address, nullptr, nullptr, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}
