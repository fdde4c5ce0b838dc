// A thread and its handle. The handle is a manual-reset event set when the
// thread ends; a thread created suspended waits at a gate before its routine.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "net/linux/CEventObject.h"
#include "net/linux/CFileDescriptor.h"

class CThreadObject : public CEventObject {
  public:
    CThreadObject(unsigned (*pStartAddress)(void*), void* pArg, bool bSuspended);

    // Starts the system thread with the descriptor its waits need; false with
    // the last error set on failure.
    bool Launch(unsigned nStackSize);
    DWORD Resume();
    bool SetPriority(int nPriority);
    bool GetExitCode(DWORD* pExitCode);

  private:
    static void* Entry(void* pParam);
    void Run();
    bool ApplyPriority();

    unsigned (*const m_pStartAddress)(void*);
    void* const m_pArg;
    CFileDescriptor m_WaiterFd;  // handed to the thread as it starts
    std::mutex m_StateMutex;
    DWORD m_dwSuspendCount;
    std::condition_variable m_Resumed;
    pthread_t m_Thread{};
    pid_t m_Tid = 0;  // known once the thread has passed its gate
    int m_nPriority = THREAD_PRIORITY_NORMAL;
    bool m_bEnded = false;
    DWORD m_dwExitCode = 0;
};
