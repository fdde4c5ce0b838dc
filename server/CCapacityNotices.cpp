#include "server/CCapacityNotices.h"

#include "net/CSystemError.h"
#include "net/FormatText.h"

std::string CCapacityNotices::WorkerFailed(int nWorker, int nPoolSize, DWORD dwError) {
    // Only a shortage of descriptors is helped by a higher limit; threads and
    // memory only by fewer workers.
    const char* pszRemedy = CSystemError::IsOutOfDescriptors(dwError)
                                ? "raise the descriptor limit or lower ThreadPoolSize"
                                : "lower ThreadPoolSize";
    return FormatText("Failed to start worker %d of %d: %s; %s", nWorker, nPoolSize,
                      Reason(dwError).c_str(), pszRemedy);
}

std::string CCapacityNotices::EventThreadFailed(int nThread, int nThreads, DWORD dwError) {
    const char* pszRemedy = CSystemError::IsOutOfDescriptors(dwError)
                                ? "raise the descriptor limit or lower EventThreads"
                                : "lower EventThreads";
    return FormatText("Failed to start event thread %d of %d: %s; %s", nThread, nThreads,
                      Reason(dwError).c_str(), pszRemedy);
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
