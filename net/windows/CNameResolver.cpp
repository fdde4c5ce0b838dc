// The Windows resolver: each lookup is one GetAddrInfoExW with an overlapped
// completion routine, which the system calls on a thread of its own; the
// routine posts the answer to the port. A cancel asks GetAddrInfoExCancel to
// end the lookup (Wine does not: there the lookup runs on, its answer
// dropped). The system gives no TTL, so an answer is kept a fixed time.
#include "net/event/CNameResolver.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "net/event/CEventPort.h"

namespace {

// What a cache may keep an answer for, in seconds, since the system's DNS
// client, which keeps its own answers for their TTLs, does not say it.
constexpr DWORD ANSWER_LIFETIME_S = 30;

// The port the answers go to, for as long as the resolver lives: a lookup
// may end on the system's thread after the resolver has gone.
struct CPortLink {
    std::mutex m_Mutex;
    CEventPort* m_pPort = nullptr;  // guarded by m_Mutex; null once closed
};

struct CRequest;

// What the system holds of a lookup; laid out so that the OVERLAPPED it is
// given leads back to the lookup.
struct CSystemPart {
    OVERLAPPED m_Overlapped;
    CRequest* m_pRequest;
};

struct CRequest {
    CSystemPart m_System{};
    PADDRINFOEXW m_pResult = nullptr;
    HANDLE m_hCancel = nullptr;
    std::atomic<bool> m_bEnded{false};
    std::shared_ptr<CPortLink> m_pLink;
    // Keeps the request alive while the system holds it.
    std::shared_ptr<CRequest> m_pSelf;
    CNameResolver::COnAnswer m_OnAnswer;  // the port's thread's; empty once cancelled
    CNameResolver::CAnswer m_Answer;      // written before the post, read after it
};

class CSystemLookup : public CNameResolver::CLookup {
  public:
    explicit CSystemLookup(std::shared_ptr<CRequest> pRequest) : m_pRequest(std::move(pRequest)) {}
    ~CSystemLookup() override {
        m_pRequest->m_OnAnswer = nullptr;
        if (!m_pRequest->m_bEnded.load()) {
            GetAddrInfoExCancel(&m_pRequest->m_hCancel);
        }
    }

  private:
    std::shared_ptr<CRequest> m_pRequest;
};

std::wstring Widen(const std::string& sText) {
    const int nLength =
        MultiByteToWideChar(CP_ACP, 0, sText.data(), static_cast<int>(sText.size()), nullptr, 0);
    std::wstring sWide(static_cast<size_t>(nLength), L'\0');
    MultiByteToWideChar(CP_ACP, 0, sText.data(), static_cast<int>(sText.size()), sWide.data(),
                        nLength);
    return sWide;
}

// mingw-w64 declares ai_next as a pointer to a struct of another name.
PADDRINFOEXW NextOf(const ADDRINFOEXW& entry) {
    return reinterpret_cast<PADDRINFOEXW>(entry.ai_next);
}

void TakeAddresses(int nResult, PADDRINFOEXW pResult, CNameResolver::CAnswer& answer) {
    answer.m_nResult = nResult;
    for (PADDRINFOEXW p = pResult; nResult == 0 && p != nullptr; p = NextOf(*p)) {
        if (p->ai_addr != nullptr && (p->ai_family == AF_INET || p->ai_family == AF_INET6)) {
            answer.m_Addresses.Add(p->ai_addr, static_cast<int>(p->ai_addrlen));
        }
    }
    if (pResult != nullptr) {
        FreeAddrInfoExW(pResult);
    }
    if (nResult == 0 && answer.m_Addresses.GetFirst() == nullptr) {
        answer.m_nResult = WSAHOST_NOT_FOUND;
    }
    answer.m_dwTtl = answer.m_nResult == 0 ? ANSWER_LIFETIME_S : 0;
}

// On the system's thread, or on the port's for an answer given at once.
void Answer(std::shared_ptr<CRequest> pRequest, int nResult) {
    pRequest->m_bEnded.store(true);
    TakeAddresses(nResult, std::exchange(pRequest->m_pResult, nullptr), pRequest->m_Answer);
    std::lock_guard lock(pRequest->m_pLink->m_Mutex);
    if (pRequest->m_pLink->m_pPort == nullptr || nResult == WSA_E_CANCELLED) {
        return;
    }
    pRequest->m_pLink->m_pPort->Post([pRequest] {
        if (pRequest->m_OnAnswer) {
            const CNameResolver::COnAnswer onAnswer = std::exchange(pRequest->m_OnAnswer, nullptr);
            onAnswer(pRequest->m_Answer);
        }
    });
}

void CALLBACK OnCompleted(DWORD dwError, DWORD /*dwBytes*/, LPWSAOVERLAPPED pOverlapped) {
    CRequest* pRequest = reinterpret_cast<CSystemPart*>(pOverlapped)->m_pRequest;
    Answer(std::exchange(pRequest->m_pSelf, nullptr), static_cast<int>(dwError));
}

}  // namespace

struct CNameResolver::CState {
    std::shared_ptr<CPortLink> m_pLink = std::make_shared<CPortLink>();
    ~CState() {
        std::lock_guard lock(m_pLink->m_Mutex);
        m_pLink->m_pPort = nullptr;
    }
};

CNameResolver::CNameResolver(CEventPort& port) : m_Port(port) {}

CNameResolver::~CNameResolver() = default;

void CNameResolver::Close() {
    m_pState.reset();
}

// The system's resolver serves every lookup; a list of servers is not
// followed here.
bool CNameResolver::Open(const std::string& /*sServers*/) {
    m_pState = std::make_unique<CState>();
    m_pState->m_pLink->m_pPort = &m_Port;
    return true;
}

std::unique_ptr<CNameResolver::CLookup> CNameResolver::Lookup(const std::string& sHost,
                                                              const std::string& sService,
                                                              COnAnswer onAnswer) {
    if (m_pState == nullptr) {
        return nullptr;
    }
    auto pRequest = std::make_shared<CRequest>();
    pRequest->m_System.m_pRequest = pRequest.get();
    pRequest->m_pLink = m_pState->m_pLink;
    pRequest->m_OnAnswer = std::move(onAnswer);
    pRequest->m_pSelf = pRequest;
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::wstring sWideHost = Widen(sHost);
    const std::wstring sWideService = Widen(sService);
    const int nResult = GetAddrInfoExW(
        sWideHost.c_str(), sWideService.c_str(), NS_DNS, nullptr, &hints, &pRequest->m_pResult,
        nullptr, &pRequest->m_System.m_Overlapped,
        reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&OnCompleted), &pRequest->m_hCancel);
    if (nResult != WSA_IO_PENDING) {
        // Answered at once: the routine is not called.
        Answer(std::exchange(pRequest->m_pSelf, nullptr), nResult);
    }
    return std::make_unique<CSystemLookup>(std::move(pRequest));
}
