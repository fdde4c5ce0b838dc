#include "net/linux/CSplicePipePool.h"

#include <utility>

CSplicePipePool::CSplicePipePool(size_t nMostKept) : m_nMostKept(nMostKept) {
    m_Free.reserve(nMostKept);
}

CSplicePipePool::~CSplicePipePool() = default;

std::unique_ptr<CSplicePipe> CSplicePipePool::Take(int nCapacity) {
    for (auto it = m_Free.rbegin(); it != m_Free.rend(); ++it) {
        if (it->nCapacity >= nCapacity) {
            std::unique_ptr<CSplicePipe> pPipe = std::move(it->pPipe);
            m_Free.erase(std::next(it).base());
            return pPipe;
        }
    }
    auto pPipe = std::make_unique<CSplicePipe>(nCapacity);
    if (!pPipe->IsValid()) {
        return nullptr;
    }
    return pPipe;
}

void CSplicePipePool::Give(std::unique_ptr<CSplicePipe> pPipe, int nCapacity) {
    if (pPipe == nullptr || pPipe->Pending() > 0 || m_Free.size() == m_nMostKept) {
        return;
    }
    m_Free.push_back({nCapacity, std::move(pPipe)});
}
