// The Linux resolver: one c-ares channel per event port. c-ares says through
// its socket-state callback which of its sockets it wants to hear from, and
// they are registered with the port's epoll; ares_timeout says when it next
// wants to be called without readiness, and the port's timer calls it then.
// c-ares has no way to cancel one query of a channel, so a cancelled lookup
// only loses its answer; the query itself ends at the resolver's time-out.
#include "net/event/CNameResolver.h"

#include <ares.h>
#include <sys/epoll.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "net/event/CEventPort.h"
#include "net/event/CEventTimer.h"
#include "net/linux/CEventPortState.h"
#include "net/linux/CResolverSocket.h"

namespace {

// One lookup, shared by its handle, c-ares' callback and the port's task.
struct CRequest {
    CEventPort* m_pPort;
    CNameResolver::COnAnswer m_OnAnswer;  // the port's thread's; empty once cancelled
    CNameResolver::CAnswer m_Answer;
};

class CAresLookup : public CNameResolver::CLookup {
  public:
    explicit CAresLookup(std::shared_ptr<CRequest> pRequest) : m_pRequest(std::move(pRequest)) {}
    ~CAresLookup() override { m_pRequest->m_OnAnswer = nullptr; }

  private:
    std::shared_ptr<CRequest> m_pRequest;
};

int ResultOf(int nStatus) {
    switch (nStatus) {
        case ARES_SUCCESS:
            return 0;
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
        case ARES_EBADNAME:
            return WSAHOST_NOT_FOUND;
        default:
            return WSATRY_AGAIN;  // no server answered, or none could
    }
}

void TakeAddresses(const ares_addrinfo* pResult, CNameResolver::CAnswer& answer) {
    int nTtl = INT_MAX;
    for (const ares_addrinfo_node* p = pResult->nodes; p != nullptr; p = p->ai_next) {
        answer.m_Addresses.Add(p->ai_addr, static_cast<int>(p->ai_addrlen));
        nTtl = std::min(nTtl, p->ai_ttl);
    }
    answer.m_dwTtl =
        answer.m_Addresses.GetFirst() != nullptr ? static_cast<DWORD>(std::max(nTtl, 0)) : 0;
    if (answer.m_Addresses.GetFirst() == nullptr) {
        answer.m_nResult = WSAHOST_NOT_FOUND;
    }
}

// c-ares' own state, shared by every channel of the process.
bool InitLibrary() {
    static std::once_flag once;
    static int nResult = ARES_ENOTINITIALIZED;
    std::call_once(once, [] { nResult = ares_library_init(ARES_LIB_INIT_ALL); });
    return nResult == ARES_SUCCESS;
}

}  // namespace

struct CNameResolver::CState {
    CState(CEventPort& port, CEventPort::CState& portState)
        : m_PortState(portState), m_Timer(port, [this] { OnTimer(); }) {}
    ~CState() {
        // Every callback still pending runs now, with ARES_EDESTRUCTION.
        if (m_Channel != nullptr) {
            ares_destroy(m_Channel);
        }
        for (auto& entry : m_Sockets) {
            Unregister(std::move(entry.second));
        }
    }
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    bool Open(const std::string& sServers) {
        if (!InitLibrary()) {
            WSASetLastError(ENOMEM);
            return false;
        }
        ares_options options{};
        options.sock_state_cb = &OnSocketState;
        options.sock_state_cb_data = this;
        if (ares_init_options(&m_Channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
            m_Channel = nullptr;
            WSASetLastError(ENOMEM);
            return false;
        }
        if (!sServers.empty() &&
            ares_set_servers_ports_csv(m_Channel, sServers.c_str()) != ARES_SUCCESS) {
            WSASetLastError(EINVAL);
            return false;
        }
        return true;
    }

    // c-ares 1.18 asks the servers about an address literal too, so one is
    // read here.
    void Start(const std::string& sHost, const std::string& sService,
               const std::shared_ptr<CRequest>& pRequest) {
        addrinfo numeric{};
        numeric.ai_family = AF_UNSPEC;
        numeric.ai_socktype = SOCK_STREAM;
        numeric.ai_protocol = IPPROTO_TCP;
        numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        CAddressList& addresses = pRequest->m_Answer.m_Addresses;
        if (addresses.Resolve(sHost.c_str(), sService.c_str(), numeric) == 0) {
            Deliver(pRequest);
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = ARES_AI_NUMERICSERV;
        ares_getaddrinfo(m_Channel, sHost.c_str(), sService.c_str(), &hints, &OnAnswer,
                         new std::shared_ptr<CRequest>(pRequest));
        ArmTimer();
    }

  private:
    // The answer goes to the port as a task: c-ares may answer from inside
    // ares_getaddrinfo, and its callers are not to be re-entered.
    static void OnAnswer(void* pArgument, int nStatus, int /*nTimeouts*/, ares_addrinfo* pResult) {
        const std::unique_ptr<std::shared_ptr<CRequest>> pHeld(
            static_cast<std::shared_ptr<CRequest>*>(pArgument));
        std::shared_ptr<CRequest> pRequest = *pHeld;
        if (nStatus == ARES_EDESTRUCTION || !pRequest->m_OnAnswer) {
            ares_freeaddrinfo(pResult);
            return;
        }
        pRequest->m_Answer.m_nResult = ResultOf(nStatus);
        if (nStatus == ARES_SUCCESS && pResult != nullptr) {
            TakeAddresses(pResult, pRequest->m_Answer);
        }
        ares_freeaddrinfo(pResult);
        Deliver(pRequest);
    }

    static void Deliver(const std::shared_ptr<CRequest>& pRequest) {
        pRequest->m_pPort->Post([pRequest] {
            if (pRequest->m_OnAnswer) {
                const COnAnswer onAnswer = std::exchange(pRequest->m_OnAnswer, nullptr);
                onAnswer(pRequest->m_Answer);
            }
        });
    }

    static void OnSocketState(void* pData, ares_socket_t fd, int nReadable, int nWritable) {
        static_cast<CState*>(pData)->Watch(fd, nReadable != 0, nWritable != 0);
    }

    void Watch(int fd, bool bReadable, bool bWritable) {
        const auto found = m_Sockets.find(fd);
        if (!bReadable && !bWritable) {
            if (found != m_Sockets.end()) {
                Unregister(std::move(found->second));
                m_Sockets.erase(found);
            }
            return;
        }
        epoll_event event{};
        event.events = (bReadable ? EPOLLIN : 0u) | (bWritable ? EPOLLOUT : 0u);
        if (found != m_Sockets.end()) {
            event.data.ptr = found->second.get();
            epoll_ctl(m_PortState.m_Epoll.Get(), EPOLL_CTL_MOD, fd, &event);
            return;
        }
        auto pSocket = std::make_unique<CResolverSocket>(
            fd, [this](int nReady, uint32_t nEvents) { OnReady(nReady, nEvents); });
        event.data.ptr = pSocket.get();
        // A socket epoll refuses is still served by c-ares' own time-outs.
        epoll_ctl(m_PortState.m_Epoll.Get(), EPOLL_CTL_ADD, fd, &event);
        m_Sockets.emplace(fd, std::move(pSocket));
    }

    void Unregister(std::unique_ptr<CResolverSocket> pSocket) {
        epoll_ctl(m_PortState.m_Epoll.Get(), EPOLL_CTL_DEL, pSocket->Descriptor(), nullptr);
        pSocket->Forget();
        m_PortState.Retire(std::move(pSocket));
    }

    void OnReady(int fd, uint32_t nEvents) {
        const bool bFailed = (nEvents & (EPOLLERR | EPOLLHUP)) != 0;
        const ares_socket_t read = (nEvents & EPOLLIN) != 0 || bFailed ? fd : ARES_SOCKET_BAD;
        const ares_socket_t write = (nEvents & EPOLLOUT) != 0 || bFailed ? fd : ARES_SOCKET_BAD;
        ares_process_fd(m_Channel, read, write);
        ArmTimer();
    }

    void OnTimer() {
        ares_process_fd(m_Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        ArmTimer();
    }

    // Rounded up, so that the call finds the time-out passed.
    void ArmTimer() {
        timeval left{};
        if (ares_timeout(m_Channel, nullptr, &left) == nullptr) {
            m_Timer.Cancel();
            return;
        }
        const long long llMs =
            static_cast<long long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000;
        m_Timer.Start(static_cast<DWORD>(std::clamp(llMs, 0LL, static_cast<long long>(INT_MAX))));
    }

    CEventPort::CState& m_PortState;
    CEventTimer m_Timer;
    ares_channel m_Channel = nullptr;
    std::unordered_map<int, std::unique_ptr<CResolverSocket>> m_Sockets;
};

CNameResolver::CNameResolver(CEventPort& port) : m_Port(port) {}

CNameResolver::~CNameResolver() = default;

void CNameResolver::Close() {
    m_pState.reset();
}

bool CNameResolver::Open(const std::string& sServers) {
    if (m_Port.m_pState == nullptr) {
        WSASetLastError(EBADF);
        return false;
    }
    auto pState = std::make_unique<CState>(m_Port, *m_Port.m_pState);
    if (!pState->Open(sServers)) {
        return false;
    }
    m_pState = std::move(pState);
    return true;
}

std::unique_ptr<CNameResolver::CLookup> CNameResolver::Lookup(const std::string& sHost,
                                                              const std::string& sService,
                                                              COnAnswer onAnswer) {
    if (m_pState == nullptr) {
        return nullptr;
    }
    auto pRequest = std::make_shared<CRequest>();
    pRequest->m_pPort = &m_Port;
    pRequest->m_OnAnswer = std::move(onAnswer);
    m_pState->Start(sHost, sService, pRequest);
    return std::make_unique<CAresLookup>(std::move(pRequest));
}
