#include "net/windows/CEventPortState.h"

#include <utility>

#include "net/windows/IOverlappedOwner.h"

CEventPort::CState::~CState() {
    if (m_hPort == nullptr) {
        return;
    }
    // A closed socket's operations end at once; a second without any is the
    // system keeping one, whose record must then outlive the port.
    while (!m_Pending.empty() && Reap(1000)) {
    }
    for (auto& pending : m_Pending) {
        static_cast<void>(pending.second.release());
    }
    CloseHandle(m_hPort);
}

bool CEventPort::CState::Create() {
    if (m_hPort == nullptr) {
        m_hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        m_pLent = std::make_unique_for_overwrite<BYTE[]>(LENT_SIZE);
    }
    return m_hPort != nullptr;
}

// Without a port of its own, the call would make a new one for the socket.
bool CEventPort::CState::Tie(SOCKET hSocket) {
    if (m_hPort == nullptr) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(hSocket), m_hPort, SOCKET_KEY, 0) !=
           nullptr;
}

COverlappedRecord& CEventPort::CState::Adopt(std::unique_ptr<COverlappedRecord> pRecord) {
    COverlappedRecord& record = *pRecord;
    m_Pending[record.Overlapped()] = std::move(pRecord);
    return record;
}

// Were the post refused, the record would stay unreported until the port
// ends; the port's thread has nothing better to do with it.
void CEventPort::CState::Conclude(COverlappedRecord& record, int nResult) {
    record.Conclude(nResult);
    PostQueuedCompletionStatus(m_hPort, 0, SOCKET_KEY, record.Overlapped());
}

bool CEventPort::CState::Post(std::function<void()> task) {
    std::lock_guard lock(m_TaskMutex);
    m_Tasks.push_back(std::move(task));
    if (m_bWoken) {
        return true;
    }
    if (!PostQueuedCompletionStatus(m_hPort, 0, TASK_KEY, nullptr)) {
        m_Tasks.pop_back();
        return false;
    }
    m_bWoken = true;
    return true;
}

bool CEventPort::CState::Dispatch(DWORD dwTimeout) {
    OVERLAPPED_ENTRY entries[BATCH];
    ULONG nCount = 0;
    if (!GetQueuedCompletionStatusEx(m_hPort, entries, BATCH, &nCount, dwTimeout, FALSE)) {
        return GetLastError() == WAIT_TIMEOUT;
    }
    for (ULONG i = 0; i < nCount; ++i) {
        if (entries[i].lpCompletionKey == TASK_KEY) {
            RunTasks();
        } else {
            Complete(entries[i]);
        }
    }
    return true;
}

// A record whose socket has been closed has no owner and is freed here.
void CEventPort::CState::Complete(const OVERLAPPED_ENTRY& entry) {
    const auto position = m_Pending.find(entry.lpOverlapped);
    if (position == m_Pending.end()) {
        return;
    }
    std::unique_ptr<COverlappedRecord> pRecord = std::move(position->second);
    m_Pending.erase(position);
    if (IOverlappedOwner* pOwner = pRecord->Owner()) {
        pOwner->OnCompleted(std::move(pRecord), entry.dwNumberOfBytesTransferred);
    }
}

// The tasks posted until now; one posted by a task wakes the next wait.
void CEventPort::CState::RunTasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_TaskMutex);
        tasks.swap(m_Tasks);
        m_bWoken = false;
    }
    for (auto& task : tasks) {
        task();
    }
}

bool CEventPort::CState::Reap(DWORD dwTimeout) {
    OVERLAPPED_ENTRY entries[BATCH];
    ULONG nCount = 0;
    if (!GetQueuedCompletionStatusEx(m_hPort, entries, BATCH, &nCount, dwTimeout, FALSE)) {
        return false;
    }
    for (ULONG i = 0; i < nCount; ++i) {
        m_Pending.erase(entries[i].lpOverlapped);
    }
    return true;
}
