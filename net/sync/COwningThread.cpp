#include "net/sync/COwningThread.h"

#ifdef VARNEL_CHECK_OWNERS

#include <cstdio>
#include <cstdlib>
#include <string>

void COwningThread::Claim(const char* pszCall) {
    std::thread::id none;
    const std::thread::id self = std::this_thread::get_id();
    if (!m_Owner.compare_exchange_strong(none, self) && none != self) {
        Fail(pszCall);
    }
}

void COwningThread::Check(const char* pszCall) const {
    const std::thread::id owner = m_Owner.load();
    if (owner != std::thread::id() && owner != std::this_thread::get_id()) {
        Fail(pszCall);
    }
}

void COwningThread::Fail(const char* pszCall) {
    const std::string sLine =
        std::string(pszCall) + " called from a thread that does not own the object\n";
    std::fputs(sLine.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

#endif
