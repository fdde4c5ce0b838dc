// Windows has no pipe that sockets splice into: no pipe is ever valid, and
// the relay copies.
#include "net/event/CSplicePipe.h"

#include "net/socket/CWSocketException.h"

CSplicePipe::CSplicePipe(int) {}

CSplicePipe::~CSplicePipe() = default;

int CSplicePipe::Fill(SOCKET, int) {
    ThrowSocketError(WSAEOPNOTSUPP);
}

int CSplicePipe::Drain(SOCKET) {
    ThrowSocketError(WSAEOPNOTSUPP);
}
