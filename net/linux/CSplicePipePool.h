// The splice pipes of one event port. A Forward takes one while a piece is
// in it and gives it back once it is empty, so an idle relay holds none; a
// few empty ones are kept for the next pieces, so that a piece that goes
// through at once makes no pipe.
#pragma once

#include <memory>
#include <vector>

#include "net/event/CSplicePipe.h"

class CSplicePipePool {
  public:
    explicit CSplicePipePool(size_t nMostKept);
    ~CSplicePipePool();
    CSplicePipePool(const CSplicePipePool&) = delete;
    CSplicePipePool& operator=(const CSplicePipePool&) = delete;

    // A pipe that holds nCapacity bytes; null when the system gives none
    // (out of descriptors or pipe memory): the piece is copied then.
    std::unique_ptr<CSplicePipe> Take(int nCapacity);
    // nCapacity as taken. A pipe that still holds bytes is closed, so that
    // they never reach another connection; so is one past the few kept.
    void Give(std::unique_ptr<CSplicePipe> pPipe, int nCapacity);
    size_t Kept() const { return m_Free.size(); }

  private:
    struct SFree {
        int nCapacity;
        std::unique_ptr<CSplicePipe> pPipe;
    };

    const size_t m_nMostKept;
    std::vector<SFree> m_Free;
};
