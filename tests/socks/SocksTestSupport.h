// Loopback peers for the SOCKS client handling tests: a served socket on one
// end, a plain descriptor on the other, both on 127.0.0.1.
#pragma once

#include "tests/CStopwatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "socks/worker/CSocksSocket.h"

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

inline Bytes BytesOf(const std::string& sText) {
    return Bytes(sText.begin(), sText.end());
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
class CTestListener {
  public:
    explicit CTestListener(int nReceiveBuffer = 0) {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        if (nReceiveBuffer > 0) {
            setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof(nReceiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_Fd, 16);
        socklen_t nLength = sizeof(address);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &nLength);
        m_nPort = ntohs(address.sin_port);
    }
    ~CTestListener() { close(m_Fd); }
    CTestListener(const CTestListener&) = delete;
    CTestListener& operator=(const CTestListener&) = delete;

    uint16_t Port() const { return m_nPort; }
    // The next connection, or -1 when none comes within the time.
    int Accept(int nTimeoutMs = 5000, sockaddr_in* pPeer = nullptr) {
        pollfd entry{m_Fd, POLLIN, 0};
        if (poll(&entry, 1, nTimeoutMs) != 1) {
            return -1;
        }
        sockaddr_in peer{};
        socklen_t nLength = sizeof(peer);
        const int fd = accept(m_Fd, reinterpret_cast<sockaddr*>(&peer), &nLength);
        if (pPeer != nullptr) {
            *pPeer = peer;
        }
        return fd;
    }

  private:
    int m_Fd;
    uint16_t m_nPort = 0;
};

// The plain end of a connection, as a test drives it.
class CTestPeer {
  public:
    explicit CTestPeer(int fd = -1) : m_Fd(fd) {}
    ~CTestPeer() { Close(); }
    CTestPeer(const CTestPeer&) = delete;
    CTestPeer& operator=(const CTestPeer&) = delete;

    // Buffer sizes of 0 keep the system's.
    static int ConnectTo(uint16_t nPort, int nSendBuffer = 0, int nReceiveBuffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (nSendBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof(nSendBuffer));
        }
        if (nReceiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof(nReceiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(nPort);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return fd;
    }

    int Fd() const { return m_Fd; }
    void Reset(int fd) {
        Close();
        m_Fd = fd;
    }
    void Close() {
        if (m_Fd >= 0) {
            close(m_Fd);
            m_Fd = -1;
        }
    }
    bool Send(const Bytes& data) const {
        size_t nSent = 0;
        while (nSent < data.size()) {
            const ssize_t n = send(m_Fd, data.data() + nSent, data.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            nSent += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly nCount bytes, or fewer when the peer closes or time runs out.
    Bytes Receive(size_t nCount, int nTimeoutMs = 5000) const {
        Bytes data;
        const CStopwatch watch;
        while (data.size() < nCount && watch.ElapsedMs() < nTimeoutMs) {
            if (!WaitReadable(nTimeoutMs - static_cast<int>(watch.ElapsedMs()))) {
                break;
            }
            uint8_t buffer[65536];
            const size_t nWant = std::min(sizeof(buffer), nCount - data.size());
            const ssize_t n = recv(m_Fd, buffer, nWant, 0);
            if (n <= 0) {
                break;
            }
            data.insert(data.end(), buffer, buffer + n);
        }
        return data;
    }
    // True once the other end has closed (after any data, which is dropped).
    bool WaitClosed(int nTimeoutMs = 5000) const {
        const CStopwatch watch;
        while (watch.ElapsedMs() < nTimeoutMs) {
            if (!WaitReadable(nTimeoutMs - static_cast<int>(watch.ElapsedMs()))) {
                return false;
            }
            uint8_t buffer[65536];
            if (recv(m_Fd, buffer, sizeof(buffer), 0) <= 0) {
                return true;
            }
        }
        return false;
    }
    bool WaitReadable(int nTimeoutMs) const {
        pollfd entry{m_Fd, POLLIN, 0};
        return poll(&entry, 1, std::max(nTimeoutMs, 0)) == 1;
    }

  private:
    int m_Fd;
};

// A pair of local record sockets: every send arrives as one record, so the
// peer sees how much each send carried.
inline void MakeRecordPair(CSocksSocket& served, CTestPeer& peer) {
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    served.Attach(fds[0]);
    peer.Reset(fds[1]);
}

// Connects a served socket with a plain peer over loopback.
inline void MakeLoopbackPair(CSocksSocket& served, CTestPeer& peer, int nServedSendBuffer = 0,
                             int nPeerReceiveBuffer = 0) {
    CTestListener listener;
    peer.Reset(CTestPeer::ConnectTo(listener.Port(), 0, nPeerReceiveBuffer));
    const int fd = listener.Accept();
    if (nServedSendBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nServedSendBuffer, sizeof(nServedSendBuffer));
    }
    served.Attach(fd);
}
