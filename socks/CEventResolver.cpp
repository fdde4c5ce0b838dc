#include "socks/CEventResolver.h"

#include <algorithm>
#include <utility>

#include "socks/CNameCache.h"

CEventResolver::CLookup::CLookup(CEventResolver& owner, std::string sClient, std::string sHost,
                                 std::string sService, COnAnswer onAnswer)
    : m_Owner(owner),
      m_sClient(std::move(sClient)),
      m_sHost(std::move(sHost)),
      m_sService(std::move(sService)),
      m_OnAnswer(std::move(onAnswer)) {}

CEventResolver::CLookup::~CLookup() {
    m_Owner.Forget(*this);
}

CEventResolver::CEventResolver(CEventPort& port, CNameCache* pCache)
    : m_Resolver(port), m_pCache(pCache) {}

bool CEventResolver::Open(const std::string& sServers) {
    return m_Resolver.Open(sServers);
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
    CClient& client = m_Clients[sClient];
    if (client.m_nUnderWay >= MOST_PER_CLIENT) {
        pLookup->m_bWaiting = true;
        client.m_Waiting.push_back(pLookup.get());
        return pLookup;
    }
    Begin(*pLookup);
    return pLookup;
}

// A lookup starts here.
void CEventResolver::Begin(CLookup& lookup) {
    lookup.m_bWaiting = false;
    ++m_Clients[lookup.m_sClient].m_nUnderWay;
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

// A lookup under way ends here, answered or cancelled.
void CEventResolver::End(CLookup& lookup) {
    lookup.m_pUnderWay.reset();
    const auto found = m_Clients.find(lookup.m_sClient);
    if (found == m_Clients.end()) {
        return;
    }
    CClient& client = found->second;
    --client.m_nUnderWay;
    if (!client.m_Waiting.empty()) {
        CLookup* pNext = client.m_Waiting.front();
        client.m_Waiting.pop_front();
        Begin(*pNext);
    } else if (client.m_nUnderWay == 0) {
        m_Clients.erase(found);
    }
}

void CEventResolver::Forget(CLookup& lookup) {
    if (lookup.m_bWaiting) {
        const auto found = m_Clients.find(lookup.m_sClient);
        if (found != m_Clients.end()) {
            std::erase(found->second.m_Waiting, &lookup);
            if (found->second.m_Waiting.empty() && found->second.m_nUnderWay == 0) {
                m_Clients.erase(found);
            }
        }
        return;
    }
    if (lookup.m_pUnderWay != nullptr) {
        End(lookup);
    }
}
