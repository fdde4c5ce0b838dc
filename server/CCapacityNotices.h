// The lines the server prints about its capacity, each written here alone: a
// worker that could not start, a descriptor limit below what the pool may
// need, and clients that wait because every worker is busy.
#pragma once

#include <string>

#include "net/Platform.h"

class CCapacityNotices {
  public:
    // Worker nWorker, counted from 1, of nPoolSize could not start; dwError
    // is the system's code for why.
    static std::string WorkerFailed(int nWorker, int nPoolSize, DWORD dwError);
    // Event thread nThread, counted from 1, of nThreads could not start.
    static std::string EventThreadFailed(int nThread, int nThreads, DWORD dwError);
    // The process may hold ullLimit descriptors, and nWorkers may need ullNeeded.
    static std::string DescriptorsShort(ULONGLONG ullLimit, ULONGLONG ullNeeded, int nWorkers);
    static std::string AllWorkersBusy(int nWorkers);
    static std::string WorkerFreeAgain();

  private:
    // Thread nThread, counted from 1, of the nThreads that pszKey sets could
    // not start.
    static std::string StartFailed(const char* pszWhat, int nThread, int nThreads,
                                   const char* pszKey, DWORD dwError);
    // The system's words for dwError as part of a sentence.
    static std::string Reason(DWORD dwError);
};
