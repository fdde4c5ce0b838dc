// What an event port knows of a socket tied to it: the readiness epoll
// reports for it, and its place in the port's list of records that can go
// on. The socket's state is one.
#pragma once

#include <cstdint>

class CEventRecord {
  public:
    CEventRecord() = default;
    virtual ~CEventRecord() = default;
    CEventRecord(const CEventRecord&) = delete;
    CEventRecord& operator=(const CEventRecord&) = delete;

    // epoll's events for the socket, from the batch of a round.
    virtual void OnEvents(uint32_t nEvents) = 0;
    // Takes the operations as far as they go now, and reports their ends.
    virtual void Run() = 0;

  private:
    friend class CReadyList;
    CEventRecord* m_pPreviousReady = nullptr;
    CEventRecord* m_pNextReady = nullptr;
    uint64_t m_nReadySequence = 0;  // 0: not in the list
};
