#include "net/socket/CConnectPlan.h"

#include <algorithm>

#include "net/socket/CAddressList.h"

namespace {

// Alternates by family from the first address's family on, each family in
// its own order; what one family has left over comes at the end.
std::vector<const addrinfo*> Interleave(const std::vector<const addrinfo*>& given) {
    std::vector<const addrinfo*> first;
    std::vector<const addrinfo*> other;
    for (const addrinfo* p : given) {
        (p->ai_family == given.front()->ai_family ? first : other).push_back(p);
    }
    std::vector<const addrinfo*> order;
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            order.push_back(first[i]);
        }
        if (i < other.size()) {
            order.push_back(other[i]);
        }
    }
    return order;
}

}  // namespace

CConnectPlan::CConnectPlan(const CAddressList& destinations, EOrder eOrder, DWORD dwConnectLimit)
    : m_dwConnectLimit(dwConnectLimit) {
    for (const addrinfo* p = destinations.GetFirst(); p != nullptr; p = p->ai_next) {
        m_Order.push_back(p);
    }
    const bool bBothFamilies = std::any_of(
        m_Order.begin(), m_Order.end(),
        [this](const addrinfo* p) { return p->ai_family != m_Order.front()->ai_family; });
    if (eOrder == EOrder::Interleaved && bBothFamilies) {
        m_Order = Interleave(m_Order);
        m_bEarly = true;
    }
}

const addrinfo* CConnectPlan::Next() {
    return HasNext() ? m_Order[m_nNext++] : nullptr;
}

bool CConnectPlan::HasNext() const {
    return !m_bEnded && m_nNext < m_Order.size();
}

DWORD CConnectPlan::AttemptLimit(DWORD dwLeft) const {
    return std::min(m_dwConnectLimit, dwLeft);
}

void CConnectPlan::Failed(int nError) {
    if (m_bEnded) {
        return;  // the code that ended the walk stays the reply's
    }
    m_nError = nError;
    m_bEnded = nError == WSAEINTR;
}

void CConnectPlan::DeadlinePassed() {
    if (!m_bEnded) {
        m_nError = WSAETIMEDOUT;
        m_bEnded = true;
    }
}
