// The Linux event port: an epoll descriptor with every socket of the port
// registered once, edge-triggered, and an eventfd that wakes it for posted
// tasks. What the sockets of one round share lives here: the scratch buffer
// that receives and copied pieces go through, the splice pipes, the records
// that can go on, and the records of sockets closed in the round, which
// epoll's batch may still name until the round ends.
#pragma once

#include <sys/epoll.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/event/CEventPort.h"
#include "net/linux/CEventRecord.h"
#include "net/linux/CFileDescriptor.h"
#include "net/linux/CReadyList.h"
#include "net/linux/CSplicePipePool.h"

struct CEventPort::CState {
    // The most a receive or a copied piece takes at once: the largest
    // spliced pass, so that a piece that cannot be spliced is copied whole.
    static constexpr int SCRATCH_SIZE = 256 * 1024;
    static constexpr size_t PIPES_KEPT = 8;
    static constexpr int BATCH = 256;

    CState();
    ~CState();
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    // False, with errno, when the system gives no epoll or eventfd.
    bool Open();
    // One epoll_wait of at most dwTimeout, its events handed to the
    // records; false when the wait fails.
    bool Poll(DWORD dwTimeout);
    // The tasks posted since the last time, when the eventfd says so.
    void RunPosted();
    bool Post(std::function<void()> task);
    // The record stays until the end of the round, so that an event of the
    // batch that names it finds it.
    void Retire(std::unique_ptr<CEventRecord> pRecord);
    void FreeRetired();

    CFileDescriptor m_Epoll;
    CFileDescriptor m_Wake;
    std::unique_ptr<BYTE[]> m_pScratch;
    CSplicePipePool m_Pipes{PIPES_KEPT};
    CReadyList m_Ready;

  private:
    std::mutex m_PostMutex;
    std::vector<std::function<void()>> m_Posted;  // guarded by m_PostMutex
    std::vector<std::function<void()>> m_Running;
    std::vector<std::unique_ptr<CEventRecord>> m_Retired;
    bool m_bWoken = false;
    epoll_event m_Batch[BATCH];
};
