// The Win32 calls of the platform layer, built on Linux from descriptors
// (eventfd, timerfd, sockets) and poll; the semantics are those stated in
// net/Platform.h. Every wait is one poll over the descriptors of all its
// objects; no helper thread stands between a descriptor and its waiter.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = uint8_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using LONG = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

class CKernelObject;
using HANDLE = CKernelObject*;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Last-error codes of the non-socket calls (the platform's numbering).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;

DWORD GetLastError();
void SetLastError(DWORD dwError);

// Milliseconds since an arbitrary start; never goes back.
ULONGLONG GetTickCount64();

// Kernel objects. Every handle is closed with CloseHandle. Security
// attributes have no meaning here; only null is passed.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
BOOL CloseHandle(HANDLE hObject);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpSecurity, BOOL bManualReset, BOOL bInitialState,
                    const char* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSecurity, LONG lInitialCount, LONG lMaximumCount,
                        const char* lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount);

union LARGE_INTEGER {
    LONGLONG QuadPart;
};
using PTIMERAPCROUTINE = void (*)(void* lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                  DWORD dwTimerHighValue);
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES lpSecurity, BOOL bManualReset,
                            const char* lpName);
// A negative due time is relative, in 100-nanosecond units; only relative
// one-shot timers (lPeriod 0, no completion routine) are supported.
BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, void* lpArgToCompletionRoutine,
                      BOOL fResume);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Threads.
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Returns the thread handle as an integer (0 on failure), as the C run time does.
uintptr_t _beginthreadex(void* lpSecurity, unsigned uStackSize, unsigned (*pStartAddress)(void*),
                         void* pArgList, unsigned uInitFlag, unsigned* pThreadId);
DWORD ResumeThread(HANDLE hThread);  // previous suspend count, or (DWORD)-1
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);

// Critical sections, recursive.
struct CRITICAL_SECTION {
    void* m_pImpl = nullptr;
};
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(CRITICAL_SECTION* lpCriticalSection);
void LeaveCriticalSection(CRITICAL_SECTION* lpCriticalSection);
void DeleteCriticalSection(CRITICAL_SECTION* lpCriticalSection);

LONG InterlockedExchange(volatile LONG* Target, LONG Value);
// Also the way to read a value that other threads change by interlocked calls.
LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand);

// I/O completion port, used here only as a queue of posted packets.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
struct OVERLAPPED;
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, OVERLAPPED* lpOverlapped);
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* lpNumberOfBytes,
                               ULONG_PTR* lpCompletionKey, OVERLAPPED** lpOverlapped,
                               DWORD dwMilliseconds);
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Files, only as far as the program's lines need them: a file opened for
// appending (FILE_APPEND_DATA, OPEN_ALWAYS); other access rights or
// dispositions fail with ERROR_INVALID_PARAMETER, and the sharing mode and
// attributes have no meaning here. Closed with CloseHandle.
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The process's standard output and error (descriptors 1 and 2), which
// WriteFile takes as it takes a file; never closed. The Win32 values.
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
HANDLE GetStdHandle(DWORD nStdHandle);
// Only without overlapped I/O (lpOverlapped null).
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);

// Process. Paths separate their parts with "/"; a command-line switch starts
// with "-" (a leading "/" begins an absolute path); a line of text ends with
// a line feed.
constexpr DWORD MAX_PATH = 260;
constexpr char PATH_SEPARATORS[] = "/";
constexpr char SWITCH_PREFIXES[] = "-";
constexpr bool HAS_DRIVE_LETTERS = false;
constexpr char LINE_END[] = "\n";
// The signals that stand for the console control events, as the help names
// them.
constexpr char STOP_REQUESTS[] = "Ctrl+C (SIGINT), SIGTERM or SIGHUP";
// And the one that asks for a reload of the settings.
constexpr char RELOAD_REQUESTS[] = "SIGUSR1 (systemctl reload varnelsocks)";
DWORD GetModuleFileNameA(void* hModule, char* lpFilename, DWORD nSize);
// No service manager: the service classes of net/ are not built here, so code
// names them only under if constexpr (SERVICE_SWITCHES), and the service
// switches are not taken (systemd runs the program in the foreground).
constexpr bool SERVICE_SWITCHES = false;

// The most descriptors the process may hold at once: the soft limit, which
// start-up raises to the hard one. INFINITE when the system sets none.
DWORD GetProcessHandleLimit();
// What each kind of object takes of that limit: a thread the descriptor of
// its waiter (made with the thread), a timer and a socket one each, a splice
// pipe two; an event none (a wait polls the socket it is tied to, if any).
constexpr DWORD THREAD_HANDLES = 1;
constexpr DWORD EVENT_HANDLES = 0;
constexpr DWORD TIMER_HANDLES = 1;
constexpr DWORD SOCKET_HANDLES = 1;
constexpr DWORD SPLICE_PIPE_HANDLES = 2;
// The CPUs the process may run on (its affinity mask), from 1 to 64: a
// Windows process sees at most 64, those of its processor group.
DWORD GetProcessCpuCount();

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
// Not one of Windows': SIGUSR1, a request to read the settings again.
constexpr DWORD CTRL_RELOAD_EVENT = 0x8000;
using PHANDLER_ROUTINE = BOOL (*)(DWORD dwCtrlType);
// Each control event (SIGINT, SIGTERM, SIGHUP and SIGUSR1 here) runs the
// handlers on a thread of its own, newest first, until one returns TRUE; if
// none does, the process ends at once, but for a reload, which is dropped.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// Sockets. A SOCKET is the descriptor itself; the error of a failed socket
// call is WSAGetLastError() (errno here), and the codes of getaddrinfo are its
// own return values (negative on this platform, so they never collide). The
// calls and options both systems share (socket, bind, setsockopt with
// IPPROTO_IPV6 and IPV6_V6ONLY, getaddrinfo, ...) are the system's own.
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_SEND = SHUT_WR;
// The sockets need no library start-up here: WSAStartup succeeds at once.
struct WSADATA {
    uint16_t wVersion;
};
constexpr uint16_t MAKEWORD(uint8_t bLow, uint8_t bHigh) {
    return static_cast<uint16_t>(bLow | (bHigh << 8));
}
int WSAStartup(uint16_t wVersionRequested, WSADATA* lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);
int closesocket(SOCKET s);

constexpr int WSAEINTR = EINTR;
constexpr int WSAEACCES = EACCES;
constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int WSAEADDRNOTAVAIL = EADDRNOTAVAIL;
constexpr int WSAECONNRESET = ECONNRESET;
constexpr int WSAECONNREFUSED = ECONNREFUSED;
constexpr int WSAENETUNREACH = ENETUNREACH;
constexpr int WSAEHOSTUNREACH = EHOSTUNREACH;
constexpr int WSAETIMEDOUT = ETIMEDOUT;
constexpr int WSAEAFNOSUPPORT = EAFNOSUPPORT;
constexpr int WSAEMSGSIZE = EMSGSIZE;
constexpr int WSAENOTSOCK = ENOTSOCK;
constexpr int WSAEOPNOTSUPP = EOPNOTSUPP;
constexpr int WSA_OPERATION_ABORTED = ECANCELED;
constexpr int WSAHOST_NOT_FOUND = EAI_NONAME;
constexpr int WSATRY_AGAIN = EAI_AGAIN;

constexpr long FD_READ = 1 << 0;
constexpr long FD_WRITE = 1 << 1;
constexpr long FD_ACCEPT = 1 << 3;
constexpr long FD_CONNECT = 1 << 4;
constexpr long FD_CLOSE = 1 << 5;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;
struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
// connect, with Win32's code for a connection still being made. Caller and
// callee data and qualities of service are not supported (pass null).
struct WSABUF;
struct QOS;
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData,
               WSABUF* lpCalleeData, QOS* lpSQOS, QOS* lpGQOS);
int WSAEventSelect(SOCKET s, HANDLE hEventObject, long lNetworkEvents);
int WSAEnumNetworkEvents(SOCKET s, HANDLE hEventObject, WSANETWORKEVENTS* lpNetworkEvents);
// Called by the socket wrapper after each receive or accept on s, so that the
// selection may raise FD_READ or FD_ACCEPT again while more is waiting, and
// with FD_WRITE after a send on s would have blocked.
void WSAReenableSelect(SOCKET s, long lNetworkEvents);
