// The platform layer: the small set of kernel-style primitives the rest of the
// server is written against, with the names, signatures and semantics of the
// Win32 calls. The backend is chosen here: on Windows the real API, elsewhere
// the Linux emulation in net/linux. Nothing above net/ includes a system
// header or knows which backend it is built on.
//
// Semantics relied upon by the server:
// - Events are auto- or manual-reset. A wait that returns an auto-reset event
//   consumes its signal; a manual-reset event stays signalled until reset.
// - Semaphores have a count and a maximum; a maximum below 1 cannot be
//   created; a release that would pass the maximum fails and changes nothing.
//   A wait that returns a semaphore takes one from its count.
// - WaitForMultipleObjects for any object returns the lowest signalled index
//   and consumes only that object. A wait for all takes at most
//   MAXIMUM_WAIT_OBJECTS handles. INFINITE waits without a time-out and 0
//   only tests.
// - Threads may be created suspended: their routine does not run before
//   ResumeThread. A thread handle is signalled once the thread has ended.
// - A file opened with FILE_APPEND_DATA alone takes each WriteFile whole at
//   its end, also while other handles append to it.
// - Critical sections are recursive.
// - The last error is per thread (on Linux it is errno, so a failing system
//   call sets it too).
// - Waitable timers are one-shot; a manual-reset timer stays signalled once
//   due until it is armed again; arming replaces an earlier due time.
// - Socket event selection ties a socket's FD_* notifications to one event
//   and makes the socket non-blocking. A socket has one selection: a new
//   selection replaces the previous one, whatever its event, and a selection
//   of no events ends it. FD_READ and FD_ACCEPT are raised again only after
//   the next receive or accept; FD_WRITE once after the selection and again
//   only after a send has failed with WSAEWOULDBLOCK; FD_CLOSE is reported
//   once, and then only FD_WRITE may still be raised (the peer may read on
//   after it has shut down its sending side). The Linux layer reports
//   FD_CLOSE only after the data that arrived before it has been read;
//   Winsock may report it while data is still unread, so callers read what
//   is left before they act on the close.
// - On a datagram socket (SOCK_DGRAM) FD_READ is raised while a datagram
//   waits and again only after the next receive, as on a stream; there is
//   no FD_CLOSE. A receive takes one whole datagram and its source; one
//   longer than the buffer fills it and fails with WSAEMSGSIZE, the rest of
//   it lost. A "port unreachable" that answers a send is never reported to
//   a later receive.
// - A connect on a non-blocking socket that cannot complete at once fails
//   with WSAEWOULDBLOCK; FD_CONNECT then reports its end once, with its
//   result in iErrorCode[FD_CONNECT_BIT] (0 when connected). On Linux the
//   connect has ended when the socket becomes writable or fails, and its
//   result is SO_ERROR.
// - A connect on a datagram socket (SOCK_DGRAM) sends nothing: it fixes the
//   peer and binds the socket to the local address that the system's routes
//   choose for it, which getsockname then reports.
// - setsockopt with IPPROTO_IPV6 and IPV6_V6ONLY 0 lets an IPv6 socket take
//   IPv4 peers too, which it sees as IPv4-mapped addresses (::ffff:a.b.c.d).
//   Linux has the option off by default and Windows on, so a socket that
//   wants either sets it.
#pragma once

#if defined(_WIN32)
#include "net/windows/Win32Api.h"
#else
#include "net/linux/Win32Api.h"
#endif
