// Both relays, the worker's (CRelay) and the event thread's (CEventRelay),
// between two loopback peers that the test plays: each row is what the
// peers do and how the relay must end, with the bytes it moved each way.
// Every row runs under both drivers, on the copy path and the splice path.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "net/event/CEventPort.h"
#include "net/event/CEventSocket.h"
#include "net/sync/CEvent.h"
#include "socks/event/CEventRelay.h"
#include "socks/worker/CRelay.h"
#include "socks/worker/CRelayBuffers.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

using EEnd = CRelayOutcome::EEnd;
constexpr int WAIT_MS = 10000;
// A count of bytes the row does not check.
constexpr ULONGLONG ANY = ~ULONGLONG{0};

// One relay between the served ends of two loopback connections, on a
// thread of its own; the test holds the other ends.
class CRelayRun {
  public:
    virtual ~CRelayRun() = default;
    // Asks the relay to stop, as the server does.
    virtual void Stop() = 0;
    // The outcome, once the relay has ended within the time; false if not.
    bool WaitEnded(CRelayOutcome& outcome) {
        if (m_Ended.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
            return false;
        }
        outcome = m_Ended.get();
        return true;
    }

  protected:
    std::promise<CRelayOutcome> m_Outcome;
    std::future<CRelayOutcome> m_Ended = m_Outcome.get_future();
};

class CWorkerRun : public CRelayRun {
  public:
    CWorkerRun(int clientFd, int remoteFd, const CSocksServerSettings& settings)
        : m_Thread([this, clientFd, remoteFd, settings] { Run(clientFd, remoteFd, settings); }) {}
    ~CWorkerRun() override {
        Stop();
        m_Thread.join();
    }
    void Stop() override { m_StopEvent.SetEvent(); }

  private:
    void Run(int clientFd, int remoteFd, const CSocksServerSettings& settings) {
        CSocksSocket client;
        CSocksSocket remote;
        client.Attach(clientFd);
        remote.Attach(remoteFd);
        CEvent clientEvent;
        CEvent remoteEvent;
        client.SelectEvents(clientEvent);
        remote.SelectEvents(remoteEvent);
        CRelayBuffers buffers;
        buffers.Prepare(static_cast<int>(settings.m_RelayBufferSize));
        CRelay relay(client, remote, buffers, settings, m_StopEvent);
        while (relay.Step()) {
        }
        m_Outcome.set_value(relay.Outcome());
    }

    CEvent m_StopEvent{FALSE, TRUE};
    std::thread m_Thread;
};

class CEventRun : public CRelayRun, private IEventHandler {
  public:
    CEventRun(int clientFd, int remoteFd, const CSocksServerSettings& settings)
        : m_Thread([this, clientFd, remoteFd, settings] { Run(clientFd, remoteFd, settings); }) {
        m_Ready.get_future().wait();
    }
    ~CEventRun() override {
        Stop();
        m_Thread.join();
    }
    void Stop() override {
        m_Port.Post([this] {
            if (m_pRelay != nullptr) {
                m_pRelay->Stop();
            }
        });
    }

  private:
    void Run(int clientFd, int remoteFd, const CSocksServerSettings& settings) {
        m_Port.Create();
        CEventSocket client(m_Port, *this);
        CEventSocket remote(m_Port, *this);
        client.Attach(static_cast<SOCKET>(clientFd));
        remote.Attach(static_cast<SOCKET>(remoteFd));
        bool bEnded = false;
        CEventRelay relay(m_Port, client, remote, settings, [&] {
            bEnded = true;
            m_Outcome.set_value(relay.Outcome());
        });
        m_pRelay = &relay;
        m_Ready.set_value();
        relay.Start({});
        const CStopwatch watch;
        while (!bEnded && watch.ElapsedMs() < 2 * WAIT_MS) {
            m_Port.Wait(100);
        }
        m_pRelay = nullptr;
    }
    void OnReceived(CEventSocket&, const BYTE*, int, int) override {}
    void OnSent(CEventSocket&, int nError) override { m_pRelay->OnSent(nError); }
    void OnConnected(CEventSocket&, int) override {}
    void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) override {
        m_pRelay->OnForwarded(socket, eWhat, nError);
    }

    CEventPort m_Port;
    CEventRelay* m_pRelay = nullptr;
    std::promise<void> m_Ready;
    std::thread m_Thread;
};

// What the peers do: the client's and the remote's ends, and the relay, which
// the row may stop.
using CScene = std::function<void(CTestPeer& client, CTestPeer& remote, CRelayRun& relay)>;

struct COutcomeCase {
    const char* pszName;
    std::function<void(CSocksServerSettings&)> configure;
    CScene scene;
    EEnd eEnd;
    ULONGLONG ullSent;
    ULONGLONG ullReceived;
    ULONGLONG ullAtLeastMs;  // the time-out the end waits for
};

void NoChange(CSocksServerSettings&) {}

void HalfClose(CSocksServerSettings& settings) {
    settings.m_HalfClose = true;
}

Bytes Pattern(size_t nCount) {
    Bytes bytes(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Sends until nothing more is taken for half a second: the relay holds a
// piece the other side does not read. Bounded in time.
void SendUntilStalled(CTestPeer& peer) {
    const Bytes chunk(65536, 's');
    const CStopwatch watch;
    while (watch.ElapsedMs() < WAIT_MS) {
        pollfd entry{peer.Fd(), POLLOUT, 0};
        if (poll(&entry, 1, 500) != 1) {
            return;
        }
        if (send(peer.Fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
            errno != EAGAIN) {
            return;
        }
    }
}

// A close that loses nothing the peer has not read: a reset.
void Reset(CTestPeer& peer) {
    const linger abortive{1, 0};
    setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    peer.Close();
}

const COutcomeCase OUTCOME_CASES[] = {
    {"TheClientsCloseEndsIt", NoChange,
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         ASSERT_TRUE(client.Send(Pattern(3000)));
         ASSERT_EQ(remote.Receive(3000), Pattern(3000));
         client.Close();
         EXPECT_TRUE(remote.WaitClosed());
     },
     EEnd::ClientClosed, 3000, 0, 0},
    {"TheRemotesCloseEndsIt", NoChange,
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         ASSERT_TRUE(client.Send(Pattern(10)));
         ASSERT_EQ(remote.Receive(10), Pattern(10));
         ASSERT_TRUE(remote.Send(Pattern(5000)));
         ASSERT_EQ(client.Receive(5000), Pattern(5000));
         remote.Close();
         EXPECT_TRUE(client.WaitClosed());
     },
     EEnd::RemoteClosed, 10, 5000, 0},
    {"WithHalfCloseTheSecondCloseEndsIt", HalfClose,
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         ASSERT_TRUE(client.Send(BytesOf("request")));
         shutdown(client.Fd(), SHUT_WR);
         ASSERT_EQ(remote.Receive(7), BytesOf("request"));
         ASSERT_TRUE(remote.WaitClosed());
         ASSERT_TRUE(remote.Send(BytesOf("answer")));
         remote.Close();
         EXPECT_EQ(client.Receive(6), BytesOf("answer"));
     },
     EEnd::RemoteClosed, 7, 6, 0},
    {"TheOtherSideMustCloseWithinTheHalfCloseTimeOut",
     [](CSocksServerSettings& settings) {
         settings.m_HalfClose = true;
         settings.m_HalfCloseTimeout = 300;
     },
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         shutdown(remote.Fd(), SHUT_WR);
         ASSERT_TRUE(client.WaitClosed());
         ASSERT_TRUE(client.Send(BytesOf("still here")));
         EXPECT_EQ(remote.Receive(10), BytesOf("still here"));
     },
     EEnd::HalfCloseTimeout, 10, 0, 300},
    {"SilenceEndsItAfterTheIdleTimeOut",
     [](CSocksServerSettings& settings) { settings.m_IdleTimeout = 300; },
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         ASSERT_TRUE(remote.Send(BytesOf("hello")));
         EXPECT_EQ(client.Receive(5), BytesOf("hello"));
     },
     EEnd::IdleTimeout, 0, 5, 300},
    {"AStalledPieceEndsItAfterTheWriteTimeOut",
     [](CSocksServerSettings& settings) { settings.m_WriteTimeout = 300; },
     [](CTestPeer& client, CTestPeer&, CRelayRun&) { SendUntilStalled(client); },
     EEnd::WriteTimeout, ANY, 0, 300},
    {"AResetEndsItOnAnError", NoChange,
     [](CTestPeer& client, CTestPeer& remote, CRelayRun&) {
         ASSERT_TRUE(client.Send(BytesOf("x")));
         ASSERT_EQ(remote.Receive(1), BytesOf("x"));
         Reset(remote);
     },
     EEnd::Error, 1, 0, 0},
    {"AStopEndsIt", NoChange,
     [](CTestPeer& client, CTestPeer& remote, CRelayRun& relay) {
         ASSERT_TRUE(client.Send(BytesOf("x")));
         ASSERT_EQ(remote.Receive(1), BytesOf("x"));
         relay.Stop();
     },
     EEnd::Stop, 1, 0, 0},
};

enum class EDriver { Worker, Event };

struct COutcomeParam {
    const COutcomeCase* pCase;
    EDriver eDriver;
    uint32_t nPieceSize;
};

void PrintTo(const COutcomeParam& param, std::ostream* pStream) {
    *pStream << param.pCase->pszName;
}

std::vector<COutcomeParam> OutcomeParams() {
    std::vector<COutcomeParam> params;
    for (const COutcomeCase& c : OUTCOME_CASES) {
        for (const EDriver eDriver : {EDriver::Worker, EDriver::Event}) {
            for (const uint32_t nSize : {1024U, 65536U}) {
                params.push_back({&c, eDriver, nSize});
            }
        }
    }
    return params;
}

// A loopback connection: the relay's end and the test's.
int Connected(CTestPeer& peer) {
    CTestListener listener;
    peer.Reset(CTestPeer::ConnectTo(listener.Port()));
    return listener.Accept();
}

class RelayOutcomeTest : public ::testing::TestWithParam<COutcomeParam> {};

TEST_P(RelayOutcomeTest, EndsAsTheRowSaysWithTheBytesMoved) {
    const COutcomeParam& param = GetParam();
    const COutcomeCase& c = *param.pCase;
    CSocksServerSettings settings;
    settings.m_RelayBufferSize = param.nPieceSize;
    c.configure(settings);
    CTestPeer client;
    CTestPeer remote;
    const int clientFd = Connected(client);
    const int remoteFd = Connected(remote);
    std::unique_ptr<CRelayRun> pRelay;
    if (param.eDriver == EDriver::Worker) {
        pRelay = std::make_unique<CWorkerRun>(clientFd, remoteFd, settings);
    } else {
        pRelay = std::make_unique<CEventRun>(clientFd, remoteFd, settings);
    }
    c.scene(client, remote, *pRelay);
    CRelayOutcome outcome;
    ASSERT_TRUE(pRelay->WaitEnded(outcome)) << "the relay did not end";
    EXPECT_EQ(static_cast<int>(outcome.m_eEnd), static_cast<int>(c.eEnd));
    if (c.ullSent != ANY) {
        EXPECT_EQ(outcome.m_ullSent, c.ullSent);
    }
    EXPECT_EQ(outcome.m_ullReceived, c.ullReceived);
    EXPECT_GE(outcome.m_ullDurationMs, c.ullAtLeastMs);
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayOutcomeTest, ::testing::ValuesIn(OutcomeParams()),
                         [](const testing::TestParamInfo<COutcomeParam>& info) {
                             const COutcomeParam& p = info.param;
                             return std::string(p.pCase->pszName) +
                                    (p.eDriver == EDriver::Worker ? "_Worker" : "_Event") +
                                    "_Size" + std::to_string(p.nPieceSize);
                         });

}  // namespace
