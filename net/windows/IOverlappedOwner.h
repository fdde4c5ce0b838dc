// What the completion port hands the end of an overlapped operation to: the
// socket that started it, while that socket is open.
#pragma once

#include <memory>

#include "net/Platform.h"

class COverlappedRecord;

class IOverlappedOwner {
  public:
    virtual ~IOverlappedOwner() = default;

    // The completion of pRecord has arrived, dwBytes moved; the owner takes
    // the record back, to start it again or to free it.
    virtual void OnCompleted(std::unique_ptr<COverlappedRecord> pRecord, DWORD dwBytes) = 0;
};
