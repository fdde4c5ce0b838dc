// What the event port's tests share: a recorder of the reports, rounds of
// the port until a condition holds, and loopback connections whose one end
// the port serves and whose other end is a blocking socket of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/event/CEventSocket.h"
#include "net/event/IEventHandler.h"
#include "net/socket/CWSocket.h"
#include "test_socket_pair.h"

// How long a report that must come is waited for, and how long one that
// must not come is given to come wrongly.
inline constexpr std::chrono::milliseconds ARRIVAL{20000};
inline constexpr std::chrono::milliseconds QUIET{300};
// Socket buffers this small make a payload of a MiB wait for its reader.
inline constexpr int SMALL_BUFFER = 16 * 1024;
inline constexpr int LARGE_PAYLOAD = 1024 * 1024;

struct CReport {
    enum class EKind { Received, Sent, Connected, Forwarded, ReceivedFrom, Accepted };
    EKind eKind;
    CEventSocket* pSocket;
    std::string sData;
    int nError;
    IEventHandler::EForward eForward;
    unsigned nFromPort = 0;  // a datagram's source or an accepted peer
    SOCKET hAccepted = INVALID_SOCKET;
};

// Keeps every report; m_Then, when set, runs after each, as a driver's state
// machine would. A report outside Wait fails the test.
class CRecorder : public IEventHandler {
  public:
    void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) override {
        const char* pText = reinterpret_cast<const char*>(pData);
        Add({CReport::EKind::Received, &socket,
             nLength > 0 ? std::string(pText, static_cast<size_t>(nLength)) : std::string(), nError,
             IEventHandler::EForward::Failed});
    }
    void OnSent(CEventSocket& socket, int nError) override {
        Add({CReport::EKind::Sent, &socket, {}, nError, IEventHandler::EForward::Failed});
    }
    void OnConnected(CEventSocket& socket, int nError) override {
        Add({CReport::EKind::Connected, &socket, {}, nError, IEventHandler::EForward::Failed});
    }
    void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) override {
        Add({CReport::EKind::Forwarded, &socket, {}, nError, eWhat});
    }
    void OnReceivedFrom(CEventSocket& socket, const BYTE* pData, int nLength, const sockaddr* pFrom,
                        int nFromLength, int nError) override {
        const char* pText = reinterpret_cast<const char*>(pData);
        Add({CReport::EKind::ReceivedFrom, &socket,
             nLength > 0 ? std::string(pText, static_cast<size_t>(nLength)) : std::string(), nError,
             IEventHandler::EForward::Failed, nError == 0 ? PortOf(pFrom, nFromLength) : 0});
    }
    void OnAccepted(CEventSocket& socket, SOCKET hAccepted, const sockaddr* pFrom, int nFromLength,
                    int nError) override {
        Add({CReport::EKind::Accepted,
             &socket,
             {},
             nError,
             IEventHandler::EForward::Failed,
             nError == 0 ? PortOf(pFrom, nFromLength) : 0,
             hAccepted});
    }

    std::vector<CReport> m_Reports;
    std::function<void(const CReport&)> m_Then;
    bool m_bWaiting = false;

  private:
    static unsigned PortOf(const sockaddr* pAddress, int nLength) {
        if (nLength < static_cast<int>(sizeof(sockaddr_in))) {
            return 0;
        }
        return ntohs(reinterpret_cast<const sockaddr_in*>(pAddress)->sin_port);
    }
    void Add(CReport report) {
        EXPECT_TRUE(m_bWaiting) << "a report from inside the call that started it";
        m_Reports.push_back(std::move(report));
        if (m_Then) {
            m_Then(m_Reports.back());
        }
    }
};

// Runs rounds of the port until done() or the time is up; done() at the end.
inline bool RunUntil(CEventPort& port, CRecorder& recorder, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = ARRIVAL) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int nRound = 0; nRound < 1000000 && !done() && std::chrono::steady_clock::now() < end;
         ++nRound) {
        recorder.m_bWaiting = true;
        EXPECT_TRUE(port.Wait(50));
        recorder.m_bWaiting = false;
    }
    return done();
}

// Rounds for the quiet time: whatever must not be reported has had its chance.
inline void RunQuietly(CEventPort& port, CRecorder& recorder) {
    RunUntil(
        port, recorder, [] { return false; }, QUIET);
}

inline void SetBuffer(SOCKET hSocket, int nOption, int nSize) {
    ASSERT_EQ(setsockopt(hSocket, SOL_SOCKET, nOption, reinterpret_cast<const char*>(&nSize),
                         sizeof nSize),
              0);
}

// The socket's close resets the connection instead of ending it in order.
inline bool ResetsOnClose(CWSocket& socket) {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    return setsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER,
                      reinterpret_cast<const char*>(&option), sizeof option) == 0;
}

inline sockaddr_in LoopbackAddress(unsigned nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    return address;
}

// A loopback connection: m_Socket, on the port, is the accepted end; m_Peer
// the test's blocking client. bSmall: both ends buffer little.
struct CServedConnection {
    CServedConnection(CEventPort& port, IEventHandler& handler, bool bSmall = false)
        : m_Socket(port, handler) {
        ListenOnLoopback(m_Listener);
        m_Peer.Create(SOCK_STREAM, 0, AF_INET);
        if (bSmall) {
            SetBuffer(m_Peer.GetHandle(), SO_RCVBUF, SMALL_BUFFER);
        }
        const sockaddr_in address = LoopbackAddress(LocalPort(m_Listener.GetHandle()));
        m_Peer.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const SOCKET hAccepted = accept(m_Listener.GetHandle(), nullptr, nullptr);
        EXPECT_NE(hAccepted, INVALID_SOCKET);
        if (bSmall) {
            SetBuffer(hAccepted, SO_SNDBUF, SMALL_BUFFER);
        }
        EXPECT_TRUE(m_Socket.Attach(hAccepted));
    }

    CWSocket m_Listener;
    CWSocket m_Peer;
    CEventSocket m_Socket;
};

// Byte i of a payload: a pattern that shows a lost, doubled or moved piece.
inline std::string Payload(int nLength) {
    std::string data(static_cast<size_t>(nLength), '\0');
    for (int i = 0; i < nLength; ++i) {
        data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

inline void SendAll(CWSocket& socket, const std::string& data) {
    size_t nDone = 0;
    while (nDone < data.size()) {
        nDone += static_cast<size_t>(
            socket.Send(data.data() + nDone, static_cast<int>(data.size() - nDone), 0));
    }
}

// Reads until nLength bytes, the end of the stream, a failure or a long
// silence.
inline std::string ReceiveUpTo(CWSocket& socket, size_t nLength) {
    std::string text;
    std::vector<char> buffer(64 * 1024);
    while (text.size() < nLength && WaitReadable(socket, 10000)) {
        int n = 0;
        if (CodeOf([&] {
                n = socket.Receive(buffer.data(), static_cast<int>(buffer.size()), 0);
            }) != 0 ||
            n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    return text;
}
