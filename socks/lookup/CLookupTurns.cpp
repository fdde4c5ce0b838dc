#include "socks/lookup/CLookupTurns.h"

#include <algorithm>

bool CLookupTurns::Take(const std::string& sClient, CWaiter& waiter) {
    std::lock_guard lock(m_Mutex);
    CClient& client = m_Clients[sClient];
    if (client.m_nUnderWay < MOST_PER_CLIENT) {
        ++client.m_nUnderWay;
        return true;
    }
    client.m_Waiting.push_back(&waiter);
    return false;
}

// The place passes straight to the next waiting lookup, so no later Take
// jumps the queue.
void CLookupTurns::Give(const std::string& sClient) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Clients.find(sClient);
    if (found == m_Clients.end()) {
        return;
    }
    CClient& client = found->second;
    if (!client.m_Waiting.empty()) {
        CWaiter* pNext = client.m_Waiting.front();
        client.m_Waiting.pop_front();
        pNext->m_Grant();
        return;
    }
    if (--client.m_nUnderWay == 0) {
        m_Clients.erase(found);
    }
}

bool CLookupTurns::Withdraw(const std::string& sClient, CWaiter& waiter) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Clients.find(sClient);
    if (found == m_Clients.end()) {
        return false;
    }
    std::deque<CWaiter*>& waiting = found->second.m_Waiting;
    const auto position = std::find(waiting.begin(), waiting.end(), &waiter);
    if (position == waiting.end()) {
        return false;
    }
    waiting.erase(position);
    return true;
}
