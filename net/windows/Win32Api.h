// The Win32 calls of the platform layer are the system's own. Only what the
// system lacks is added here: how it writes paths, switches and the end of a
// line of text, what the help calls the events that stop a console program,
// that it has a service manager, and the limit of handles.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// In the order the formatter sorts a block: windows.h may come before winsock2.h
// because WIN32_LEAN_AND_MEAN keeps it from including the old winsock.h, which
// winsock2.h cannot follow.
#include <process.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// After winsock2.h, which it needs: ConnectEx and its socket options.
#include <mswsock.h>

// The system has it since Windows 8; mingw-w64's headers do not declare it.
extern "C" WINSOCK_API_LINKAGE INT WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);

// Process. Paths separate their parts with "\" or "/"; a command-line switch
// starts with "-" or "/"; a line of text ends with CR LF.
constexpr char PATH_SEPARATORS[] = "\\/";
constexpr char SWITCH_PREFIXES[] = "-/";
// A path that starts with a drive letter and a colon is not relative.
constexpr bool HAS_DRIVE_LETTERS = true;
constexpr char LINE_END[] = "\r\n";
constexpr char STOP_REQUESTS[] = "Ctrl+C, Ctrl+Break or closing the console window";
// A console has no event that asks for a reload, so only the service takes
// one, by its parameter-change control; CTRL_RELOAD_EVENT, the reload event of
// the other systems' consoles, never comes here.
constexpr char RELOAD_REQUESTS[] =
    "As the service, the parameter-change control (sc control varnelsocks paramchange)";
constexpr DWORD CTRL_RELOAD_EVENT = 0x8000;
// The service manager runs the program as a service: net/service/CServiceInstaller.h
// and net/service/CServiceHost.h are built, and the program takes its service switches.
constexpr bool SERVICE_SWITCHES = true;

// A process's handles have no small limit here (the system gives millions),
// so the limit is INFINITE; what each kind of object takes of it is said only
// to describe the objects. There are no splice pipes: the relay copies.
inline DWORD GetProcessHandleLimit() {
    return INFINITE;
}
constexpr DWORD THREAD_HANDLES = 1;
constexpr DWORD EVENT_HANDLES = 1;
constexpr DWORD TIMER_HANDLES = 1;
constexpr DWORD SOCKET_HANDLES = 1;
constexpr DWORD SPLICE_PIPE_HANDLES = 0;
// The CPUs the process may run on: its affinity mask's, within its processor
// group (at most 64); at least 1.
inline DWORD GetProcessCpuCount() {
    DWORD_PTR nProcess = 0;
    DWORD_PTR nSystem = 0;
    DWORD dwCount = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &nProcess, &nSystem)) {
        for (; nProcess != 0; nProcess &= nProcess - 1) {
            ++dwCount;
        }
    }
    return dwCount != 0 ? dwCount : 1;
}
