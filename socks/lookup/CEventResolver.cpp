#include "socks/lookup/CEventResolver.h"

#include <utility>

#include "net/event/CEventPort.h"
#include "socks/lookup/CNameCache.h"

CEventResolver::CLookup::CLookup(CEventResolver& owner, std::string sClient, std::string sHost,
                                 std::string sService, COnAnswer onAnswer)
    : m_Owner(owner),
      m_sClient(std::move(sClient)),
      m_sHost(std::move(sHost)),
      m_sService(std::move(sService)),
      m_OnAnswer(std::move(onAnswer)),
      m_pSelf(std::make_shared<CLookup*>(this)) {}

// A waiting lookup whose turn came meanwhile holds a place, which goes on.
CEventResolver::CLookup::~CLookup() {
    m_pSelf.reset();
    switch (m_eState) {
        case EState::Waiting:
            if (!m_Owner.m_Turns.Withdraw(m_sClient, m_Waiter)) {
                m_Owner.m_Turns.Give(m_sClient);
            }
            return;
        case EState::UnderWay:
            m_Owner.End(*this);
            return;
        case EState::Done:
            return;
    }
}

CEventResolver::CEventResolver(CEventPort& port, CLookupTurns& turns, CNameCache* pCache)
    : m_Port(port), m_Turns(turns), m_Resolver(port), m_pCache(pCache) {}

bool CEventResolver::Open(const std::string& sServers) {
    return m_Resolver.Open(sServers);
}

void CEventResolver::Close() {
    m_Resolver.Close();
}

bool CEventResolver::FindKept(const std::string& sHost, const std::string& sService, int& nResult,
                              CAddressList& addresses) {
    return m_pCache != nullptr && m_pCache->Find(sHost, sService, nResult, addresses);
}

std::unique_ptr<CEventResolver::CLookup> CEventResolver::Lookup(const std::string& sClient,
                                                                const std::string& sHost,
                                                                const std::string& sService,
                                                                COnAnswer onAnswer) {
    std::unique_ptr<CLookup> pLookup(
        new CLookup(*this, sClient, sHost, sService, std::move(onAnswer)));
    // The grant may come from any thread; the lookup is looked at only here.
    const std::weak_ptr<CLookup*> pWeak = pLookup->m_pSelf;
    pLookup->m_Waiter.m_Grant = [this, pWeak] {
        m_Port.Post([this, pWeak] {
            if (const std::shared_ptr<CLookup*> pSelf = pWeak.lock()) {
                Begin(**pSelf);
            }
        });
    };
    if (m_Turns.Take(sClient, pLookup->m_Waiter)) {
        Begin(*pLookup);
    }
    return pLookup;
}

// A lookup starts here, with its turn.
void CEventResolver::Begin(CLookup& lookup) {
    lookup.m_eState = CLookup::EState::UnderWay;
    CLookup* pLookup = &lookup;
    lookup.m_pUnderWay = m_Resolver.Lookup(
        lookup.m_sHost, lookup.m_sService,
        [this, pLookup](CNameResolver::CAnswer& answer) { OnAnswered(*pLookup, answer); });
}

// The answer may end the connection and with it the lookup, so the lookup
// is done with before the answer is handed on.
void CEventResolver::OnAnswered(CLookup& lookup, CNameResolver::CAnswer& answer) {
    if (m_pCache != nullptr) {
        m_pCache->Keep(lookup.m_sHost, answer.m_nResult, answer.m_Addresses, answer.m_dwTtl);
    }
    End(lookup);
    const COnAnswer onAnswer = std::move(lookup.m_OnAnswer);
    onAnswer(answer.m_nResult, answer.m_Addresses);
}

// A lookup under way ends here, answered or cancelled, and its turn goes on.
void CEventResolver::End(CLookup& lookup) {
    lookup.m_eState = CLookup::EState::Done;
    lookup.m_pUnderWay.reset();
    m_Turns.Give(lookup.m_sClient);
}
