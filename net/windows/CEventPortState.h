// The Windows event port: a completion port. Every overlapped operation of
// its sockets ends as a completion of the sockets' key whose OVERLAPPED
// names the operation's record; posted tasks wake it with a key of their
// own. The port owns each record from its start until its completion has
// arrived, so that the system never writes to freed memory after a close.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/Platform.h"
#include "net/event/CEventPort.h"
#include "net/windows/COverlappedRecord.h"

struct CEventPort::CState {
    // The most one take after a zero-byte receive moves at once.
    static constexpr int LENT_SIZE = 256 * 1024;

    CState() = default;
    // Waits for the completions of the records still owned, which closed
    // sockets give up soon; a record the system never ends is left to it.
    ~CState();
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    bool Create();
    // The completions of hSocket's operations come to this port.
    bool Tie(SOCKET hSocket);
    // The port owns pRecord until its completion arrives; the record stays
    // where it is, so the reference holds until then.
    COverlappedRecord& Adopt(std::unique_ptr<COverlappedRecord> pRecord);
    // The operation of an adopted record ended at its start with nResult:
    // its completion is posted, so that it is reported from Wait.
    void Conclude(COverlappedRecord& record, int nResult);
    bool Post(std::function<void()> task);
    // One wait of at most dwTimeout ms and the reports of what it got.
    bool Dispatch(DWORD dwTimeout);
    // The buffer an idle socket's take is lent for the report of its bytes.
    BYTE* Lent() { return m_pLent.get(); }

  private:
    static constexpr ULONG_PTR SOCKET_KEY = 1;
    static constexpr ULONG_PTR TASK_KEY = 2;
    static constexpr ULONG BATCH = 64;

    void Complete(const OVERLAPPED_ENTRY& entry);
    void RunTasks();
    // Frees the records whose completions arrive within dwTimeout ms.
    bool Reap(DWORD dwTimeout);

    HANDLE m_hPort = nullptr;
    std::unique_ptr<BYTE[]> m_pLent;
    std::unordered_map<OVERLAPPED*, std::unique_ptr<COverlappedRecord>> m_Pending;
    std::mutex m_TaskMutex;
    std::deque<std::function<void()>> m_Tasks;
    bool m_bWoken = false;  // a task completion is queued; under m_TaskMutex
};
