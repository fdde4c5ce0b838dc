// A TCP port on a loopback address whose accept queue is full, so that the
// SYN of every further connection is dropped: a connect there never ends on
// its own before the system's retries give up, however they are set.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

class CUnansweredPort {
  public:
    // nPort 0 lets the system choose; Port() is 0 when the port was taken.
    explicit CUnansweredPort(int nFamily = AF_INET, uint16_t nPort = 0) {
        sockaddr_storage address = Loopback(nFamily, nPort);
        const socklen_t nLength = nFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        m_Listener = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A backlog of 0 holds one connection that nobody accepts: the filler.
        if (bind(m_Listener, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
            listen(m_Listener, 0) != 0) {
            return;
        }
        socklen_t nBound = sizeof(address);
        getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &nBound);
        m_Filler = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(m_Filler, reinterpret_cast<sockaddr*>(&address), nLength) == 0) {
            m_nPort = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        }
    }
    ~CUnansweredPort() {
        close(m_Filler);
        close(m_Listener);
    }
    CUnansweredPort(const CUnansweredPort&) = delete;
    CUnansweredPort& operator=(const CUnansweredPort&) = delete;

    uint16_t Port() const { return m_nPort; }

    // Connections of this machine still trying to reach the IPv4 port.
    int CountConnecting() const {
        std::ifstream table("/proc/net/tcp");
        std::string sLine;
        std::getline(table, sLine);  // the heading
        int nCount = 0;
        while (std::getline(table, sLine)) {
            std::istringstream fields(sLine);
            std::string sSlot, sLocal, sRemote, sState;
            fields >> sSlot >> sLocal >> sRemote >> sState;
            const size_t nColon = sRemote.find(':');
            if (nColon != std::string::npos && sState == SYN_SENT &&
                std::stoul(sRemote.substr(nColon + 1), nullptr, 16) == m_nPort) {
                ++nCount;
            }
        }
        return nCount;
    }

  private:
    // The port sits at the same place in IPv4 and IPv6 socket addresses.
    static sockaddr_storage Loopback(int nFamily, uint16_t nPort) {
        sockaddr_storage address{};
        if (nFamily == AF_INET6) {
            auto* pIpv6 = reinterpret_cast<sockaddr_in6*>(&address);
            pIpv6->sin6_family = AF_INET6;
            pIpv6->sin6_addr = in6addr_loopback;
        } else {
            auto* pIpv4 = reinterpret_cast<sockaddr_in*>(&address);
            pIpv4->sin_family = AF_INET;
            pIpv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(nPort);
        return address;
    }

    static constexpr const char* SYN_SENT = "02";

    int m_Listener = -1;
    int m_Filler = -1;
    uint16_t m_nPort = 0;
};
