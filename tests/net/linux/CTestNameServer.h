// A name server of the test's own on 127.0.0.1: it answers A and AAAA
// queries for the names it is given, with their TTL, says NXDOMAIN for any
// other name, and never answers a name under its silent domain. It counts
// the queries for each name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Answers DNS queries over UDP from a thread that runs for the object's whole life. The
// constructor binds the socket and starts Serve, which hands each datagram to Answer and sends
// back what it builds; an empty reply means nothing is sent. The names are const, so the thread
// reads them without a lock, while the query counts are shared with the test under m_Mutex. Names
// must be given, and asked for in Queries, in lower case and without a final dot, because that is
// the form Answer builds.
class CTestNameServer {
  public:
    static constexpr char SILENT_DOMAIN[] = "silent.test";

    struct CName {
        std::vector<std::string> m_IPv4;
        std::vector<std::string> m_IPv6;
        uint32_t m_nTtl = 60;
    };

    explicit CTestNameServer(std::map<std::string, CName> names) : m_Names(std::move(names)) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        // The port is still zero here, so the kernel picks a free one and getsockname reads it
        // back for Address.
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLength);
        m_nPort = ntohs(address.sin_port);
        // Started last, because Serve uses the socket at once.
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CTestNameServer() {
        // The thread must have ended before the descriptor is closed, or it could poll a number
        // that is closed or already reused. An idle thread sees the flag within one 50 ms poll.
        m_bStop = true;
        m_Thread.join();
        close(m_fd);
    }
    CTestNameServer(const CTestNameServer&) = delete;
    CTestNameServer& operator=(const CTestNameServer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
    int Queries(const std::string& sName) {
        std::lock_guard lock(m_Mutex);
        // Looking up a name that was never asked for adds it with a count of 0.
        return m_Queries[sName];
    }

  private:
    void Serve() {
        while (!m_bStop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t nFrom = sizeof from;
            const ssize_t nLength =
                recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &nFrom);
            // The shortest question is 17 bytes: the 12-byte header, a zero byte for the root
            // name, then two bytes each of type and class.
            if (nLength < 17) {
                continue;
            }
            std::vector<unsigned char> reply = Answer(query, static_cast<size_t>(nLength));
            if (!reply.empty()) {
                sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       nFrom);
            }
        }
    }

    // The question is copied back; the answers point at its name.
    std::vector<unsigned char> Answer(const unsigned char* pQuery, size_t nLength) {
        std::string sName;
        // The name follows the header as labels, each after its length, up to a zero byte: 4
        // "four" 4 "test" 0 becomes "four.test".
        size_t i = 12;
        while (i < nLength && pQuery[i] != 0) {
            const size_t nLabel = pQuery[i];
            if (i + 1 + nLabel > nLength) {
                return {};
            }
            if (!sName.empty()) {
                sName += '.';
            }
            for (size_t j = 0; j < nLabel; ++j) {
                sName += static_cast<char>(std::tolower(pQuery[i + 1 + j]));
            }
            i += 1 + nLabel;
        }
        // i stands on the closing zero, and type and class take four more bytes. A name that ran
        // to the datagram's end without a zero is dropped here too.
        if (i + 5 > nLength) {
            return {};
        }
        const size_t nQuestionEnd = i + 5;
        const uint16_t nType = static_cast<uint16_t>(pQuery[i + 1] << 8 | pQuery[i + 2]);
        {
            // Counted before the silent check, so a test can see that a query arrived even though
            // it gets no reply.
            std::lock_guard lock(m_Mutex);
            ++m_Queries[sName];
        }
        // With the leading dot only names below the domain are silent: "slow.silent.test" matches,
        // "silent.test" itself does not.
        const std::string sSilent = std::string(".") + SILENT_DOMAIN;
        if (sName.size() >= sSilent.size() &&
            sName.compare(sName.size() - sSilent.size(), sSilent.size(), sSilent) == 0) {
            return {};
        }
        // The copy keeps the query's ID, by which the asker matches the reply, and drops whatever
        // followed the question.
        std::vector<unsigned char> reply(pQuery, pQuery + nQuestionEnd);
        reply[2] = 0x81;  // a response, recursion desired
        reply[3] = 0x80;  // recursion available, no error
        // The answer, authority and additional counts start at zero, since no records from the
        // query were copied.
        reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
        const auto found = m_Names.find(sName);
        if (found == m_Names.end()) {
            reply[3] = 0x83;  // NXDOMAIN
            return reply;
        }
        // Type 28 is AAAA. A known name without addresses of the family asked for gets a reply
        // with no error and no answers, unlike an unknown name.
        const bool bIPv6 = nType == 28;
        const std::vector<std::string>& addresses =
            bIPv6 ? found->second.m_IPv6 : found->second.m_IPv4;
        // Only the count's low byte is set, so a list must stay below 256 addresses.
        reply[7] = static_cast<unsigned char>(addresses.size());
        for (const std::string& sAddress : addresses) {
            unsigned char bytes[16];
            inet_pton(bIPv6 ? AF_INET6 : AF_INET, sAddress.c_str(), bytes);
            const uint32_t nTtl = found->second.m_nTtl;
            // 0xC0 12 is a compression pointer to offset 12, the question's name. Then come type,
            // class 1 (IN), the TTL with its high byte first (120 is 0 0 0 120) and the address
            // length.
            const unsigned char record[] = {0xC0,
                                            12,
                                            0,
                                            static_cast<unsigned char>(nType),
                                            0,
                                            1,
                                            static_cast<unsigned char>(nTtl >> 24),
                                            static_cast<unsigned char>(nTtl >> 16),
                                            static_cast<unsigned char>(nTtl >> 8),
                                            static_cast<unsigned char>(nTtl),
                                            0,
                                            static_cast<unsigned char>(bIPv6 ? 16 : 4)};
            reply.insert(reply.end(), record, record + sizeof record);
            reply.insert(reply.end(), bytes, bytes + (bIPv6 ? 16 : 4));
        }
        return reply;
    }

    const std::map<std::string, CName> m_Names;
    int m_fd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Mutex;
    std::map<std::string, int> m_Queries;  // guarded by m_Mutex
    std::thread m_Thread;
};
