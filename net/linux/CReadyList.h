// The records of a port that can go on: each is run once in the round after
// it was added, first in, first out. A record added while the list runs
// waits for the next round, so that a relay that always has more cannot keep
// the port from its other sockets, its posts and its timers.
#pragma once

#include "net/linux/CEventRecord.h"

class CReadyList {
  public:
    CReadyList() = default;
    CReadyList(const CReadyList&) = delete;
    CReadyList& operator=(const CReadyList&) = delete;

    bool IsEmpty() const { return m_pFirst == nullptr; }
    // Does nothing when the record is in the list already.
    void Add(CEventRecord& record);
    void Remove(CEventRecord& record);
    // Runs the records that were in the list when it began; a record's Run
    // may add or remove any record, itself included.
    void RunAll();

  private:
    CEventRecord* m_pFirst = nullptr;
    CEventRecord* m_pLast = nullptr;
    uint64_t m_nAdded = 0;
};
