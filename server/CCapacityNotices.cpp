#include "server/CCapacityNotices.h"

#include "net/io/CSystemError.h"
#include "net/io/FormatText.h"

std::string CCapacityNotices::WorkerFailed(int nWorker, int nPoolSize, DWORD dwError) {
    return StartFailed("worker", nWorker, nPoolSize, "ThreadPoolSize", dwError);
}

std::string CCapacityNotices::EventThreadFailed(int nThread, int nThreads, DWORD dwError) {
    return StartFailed("event thread", nThread, nThreads, "EventThreads", dwError);
}

// Only a shortage of descriptors is helped by a higher limit; threads and
// memory only by fewer threads.
std::string CCapacityNotices::StartFailed(const char* pszWhat, int nThread, int nThreads,
                                          const char* pszKey, DWORD dwError) {
    const std::string sRemedy = CSystemError::IsOutOfDescriptors(dwError)
                                    ? std::string("raise the descriptor limit or lower ") + pszKey
                                    : std::string("lower ") + pszKey;
    return FormatText("Failed to start %s %d of %d: %s; %s", pszWhat, nThread, nThreads,
                      Reason(dwError).c_str(), sRemedy.c_str());
}

std::string CCapacityNotices::DescriptorsShort(ULONGLONG ullLimit, ULONGLONG ullNeeded,
                                               int nWorkers) {
    return FormatText(
        "Descriptor limit %llu is below the %llu that %d workers may need; raise it (ulimit -n) "
        "or lower ThreadPoolSize",
        static_cast<unsigned long long>(ullLimit), static_cast<unsigned long long>(ullNeeded),
        nWorkers);
}

std::string CCapacityNotices::AllWorkersBusy(int nWorkers) {
    if (nWorkers == 1) {
        return "The only worker is busy; clients are waiting";
    }
    return FormatText("All %d workers are busy; clients are waiting", nWorkers);
}

std::string CCapacityNotices::WorkerFreeAgain() {
    return "A worker is free again; waiting clients are being served";
}

// Without the full stop that ends some systems' texts; the code itself when
// the system has no words for it.
std::string CCapacityNotices::Reason(DWORD dwError) {
    std::string sReason = CSystemError::Describe(dwError);
    while (!sReason.empty() && (sReason.back() == '.' || sReason.back() == ' ')) {
        sReason.pop_back();
    }
    return sReason.empty() ? FormatText("error %u", static_cast<unsigned>(dwError)) : sReason;
}
