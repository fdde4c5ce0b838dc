#include "bench/CAttack.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "bench/CBenchError.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SKindInfo {
    CAttack::EKind m_Kind;
    const char* m_pszName;
    unsigned m_nSockets;
};

constexpr std::array<SKindInfo, 4> KINDS{{
    {CAttack::EKind::Silent, "silent", 1000},
    {CAttack::EKind::Drip, "drip", 40},
    {CAttack::EKind::Idle, "idle", 20},
    {CAttack::EKind::SynDrop, "syndrop", 20},
}};

// How often the holding thread looks for closed connections; a dripping
// client sends a byte each second.
constexpr auto SWEEP = 100ms;
constexpr auto DRIP = 1s;
// An attacker asks again at most this often, should the proxy answer at once.
constexpr auto ASK_AGAIN = 1s;
// An attacker waits this long for the answer; Stop ends the wait sooner.
constexpr unsigned ANSWER_WAIT_SECONDS = 600;
constexpr size_t DRAIN = 512;

// A greeting, then a CONNECT to the longest name there can be: 265 bytes,
// more than four minutes a byte a second.
std::vector<uint8_t> DrippedRequest() {
    // Room for the whole request first: GCC 12 at -O3 takes the growth of
    // an 8-byte vector for a write past its end (-Warray-bounds).
    std::vector<uint8_t> request;
    request.reserve(8 + 255 + 2);
    request.assign({5, 1, 0, 5, 1, 0, 3, 255});
    request.insert(request.end(), 255, 'a');
    request.push_back(0);
    request.push_back(80);
    return request;
}

const SKindInfo& InfoOf(CAttack::EKind kind) {
    return *std::find_if(KINDS.begin(), KINDS.end(),
                         [kind](const SKindInfo& info) { return info.m_Kind == kind; });
}

}  // namespace

bool CAttack::FromName(const std::string& sName, EKind& kind) {
    for (const SKindInfo& info : KINDS) {
        if (sName == info.m_pszName) {
            kind = info.m_Kind;
            return true;
        }
    }
    return false;
}

const char* CAttack::GetName(EKind kind) {
    return InfoOf(kind).m_pszName;
}

unsigned CAttack::GetSockets(EKind kind) {
    return InfoOf(kind).m_nSockets;
}

CAttack::CAttack(EKind kind, const CConnector& connector, CHoldServer& hold,
                 unsigned nBlackholePort)
    : m_Kind(kind), m_Connector(connector), m_Hold(hold), m_nBlackholePort(nBlackholePort) {}

CAttack::~CAttack() {
    Stop(0);
}

void CAttack::Start() {
    if (m_Kind != EKind::SynDrop) {
        m_Threads.emplace_back([this] { HoldLoop(); });
        return;
    }
    for (unsigned i = 0; i < GetSockets(m_Kind); ++i) {
        m_Threads.emplace_back([this] { ConnectLoop(); });
    }
}

CAttack::SFigures CAttack::Stop(unsigned nSeconds) {
    {
        const std::lock_guard<std::mutex> lock(m_Lock);
        m_bStopping = true;
        for (CBenchSocket* pSocket : m_Waiting) {
            pSocket->Shutdown();
        }
    }
    m_Stop.notify_all();
    for (std::thread& thread : m_Threads) {
        thread.join();
    }
    m_Threads.clear();
    // A relay that passes a close on as the end of the stream lasts until
    // the destination closes too.
    if (m_Kind == EKind::Idle) {
        m_Hold.Release(nSeconds);
    }
    return {GetSockets(m_Kind), m_nOpened, m_nEnded, m_nOpenFailures};
}

void CAttack::HoldLoop() {
    std::vector<SHeld> held(GetSockets(m_Kind));
    const auto tick = m_Kind == EKind::Drip ? DRIP : SWEEP;
    do {
        Sweep(held);
    } while (WaitFor(tick));
}

void CAttack::Sweep(std::vector<SHeld>& held) {
    // After one failure to open, the rest wait for the next sweep, so that a
    // proxy that takes no more connections does not hold the sweep up.
    bool bOpening = true;
    for (SHeld& slot : held) {
        if (IsStopping()) {
            return;
        }
        if (slot.m_pSocket && !IsOpen(*slot.m_pSocket)) {
            slot.m_pSocket.reset();
            ++m_nEnded;
        }
        if (!slot.m_pSocket && bOpening) {
            try {
                slot.m_pSocket = OpenOne();
                slot.m_nSent = 0;
                ++m_nOpened;
            } catch (const CBenchError&) {
                ++m_nOpenFailures;
                bOpening = false;
            }
        }
        if (slot.m_pSocket && m_Kind == EKind::Drip && !DripByte(slot)) {
            slot.m_pSocket.reset();
            ++m_nEnded;
        }
    }
}

std::unique_ptr<CBenchSocket> CAttack::OpenOne() const {
    if (m_Kind == EKind::Idle) {
        return m_Hold.OpenRelay(m_Connector);
    }
    return m_Connector.Reach();
}

bool CAttack::IsOpen(CBenchSocket& socket) {
    if (!socket.WaitReadable(0)) {
        return true;
    }
    uint8_t buffer[DRAIN];
    try {
        return socket.ReceiveSome(buffer, sizeof buffer, "holding an attacking connection") != 0;
    } catch (const CBenchError&) {
        return false;
    }
}

bool CAttack::DripByte(SHeld& slot) {
    static const std::vector<uint8_t> request = DrippedRequest();
    if (slot.m_nSent >= request.size()) {
        return true;
    }
    try {
        slot.m_pSocket->SendAll(&request[slot.m_nSent], 1, "dripping a byte");
        ++slot.m_nSent;
        return true;
    } catch (const CBenchError&) {
        return false;
    }
}

void CAttack::ConnectLoop() {
    while (!IsStopping()) {
        const auto start = Clock::now();
        std::unique_ptr<CBenchSocket> pSocket;
        try {
            pSocket = m_Connector.Reach();
        } catch (const CBenchError&) {
            ++m_nOpenFailures;
        }
        if (pSocket) {
            if (!Register(pSocket.get())) {
                return;
            }
            ++m_nOpened;
            AskForBlackhole(*pSocket);
            Unregister(pSocket.get());
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (waited < ASK_AGAIN && !WaitFor(ASK_AGAIN - waited)) {
            return;
        }
    }
}

void CAttack::AskForBlackhole(CBenchSocket& socket) {
    try {
        socket.SetStallTimeout(ANSWER_WAIT_SECONDS);
        m_Connector.Negotiate(socket, m_nBlackholePort);
    } catch (const CBenchError&) {
        // A refusal is the answer that ends this connect; Stop's wake-up too.
    }
    if (!IsStopping()) {
        ++m_nEnded;
    }
}

bool CAttack::Register(CBenchSocket* pSocket) {
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bStopping) {
        return false;
    }
    m_Waiting.push_back(pSocket);
    return true;
}

void CAttack::Unregister(CBenchSocket* pSocket) {
    const std::lock_guard<std::mutex> lock(m_Lock);
    m_Waiting.erase(std::find(m_Waiting.begin(), m_Waiting.end(), pSocket));
}

bool CAttack::IsStopping() {
    const std::lock_guard<std::mutex> lock(m_Lock);
    return m_bStopping;
}

bool CAttack::WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return !m_Stop.wait_for(lock, duration, [this] { return m_bStopping; });
}
