// A load that tries to keep a proxy's capacity busy while a probe checks
// that others are still served: connections that never send, clients that
// send their request a byte a second, finished relays left idle, or
// requests for a destination whose connect neither succeeds nor fails. It
// keeps its number of connections up, opening a new one for each the proxy
// closes, from Start until Stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/CBenchSocket.h"
#include "bench/CConnector.h"
#include "bench/CHoldServer.h"

class CAttack {
  public:
    enum class EKind { Silent, Drip, Idle, SynDrop };

    struct SFigures {
        unsigned m_nSockets = 0;       // connections the attack keeps
        unsigned m_nOpened = 0;        // connections it opened in all
        unsigned m_nEnded = 0;         // closed by the proxy, or answered
        unsigned m_nOpenFailures = 0;  // connections it could not open
    };

    // False for a name that is none of the kinds.
    static bool FromName(const std::string& sName, EKind& kind);
    static const char* GetName(EKind kind);
    // How many connections the kind keeps open.
    static unsigned GetSockets(EKind kind);

    CAttack(EKind kind, const CConnector& connector, CHoldServer& hold, unsigned nBlackholePort);
    ~CAttack();
    CAttack(const CAttack&) = delete;
    CAttack& operator=(const CAttack&) = delete;

    void Start();
    // Ends the attack, closes its connections (idle relays on both sides,
    // within nSeconds) and returns its figures.
    SFigures Stop(unsigned nSeconds);

  private:
    struct SHeld {
        std::unique_ptr<CBenchSocket> m_pSocket;
        size_t m_nSent = 0;  // bytes of the dripped request so far
    };

    // One thread keeps every connection of the kinds that hold them.
    void HoldLoop();
    void Sweep(std::vector<SHeld>& held);
    std::unique_ptr<CBenchSocket> OpenOne() const;
    // False once the proxy has closed it; reads what it sent.
    static bool IsOpen(CBenchSocket& socket);
    // Sends the next byte of the request; false when the send fails.
    static bool DripByte(SHeld& slot);
    // A thread a connection: asks for the destination that drops SYNs,
    // waits for the answer, asks again.
    void ConnectLoop();
    void AskForBlackhole(CBenchSocket& socket);
    // False when Stop has come; for SYN-dropping attackers, the socket is
    // then one that Stop wakes.
    bool Register(CBenchSocket* pSocket);
    void Unregister(CBenchSocket* pSocket);
    bool IsStopping();
    // Waits for the duration or for Stop; false once stopping.
    bool WaitFor(std::chrono::milliseconds duration);

    EKind m_Kind;
    const CConnector& m_Connector;
    CHoldServer& m_Hold;
    unsigned m_nBlackholePort;
    std::mutex m_Lock;
    std::condition_variable m_Stop;
    bool m_bStopping = false;
    std::vector<CBenchSocket*> m_Waiting;
    std::vector<std::thread> m_Threads;
    std::atomic<unsigned> m_nOpened{0};
    std::atomic<unsigned> m_nEnded{0};
    std::atomic<unsigned> m_nOpenFailures{0};
};
