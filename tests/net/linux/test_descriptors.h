// The flags of Linux descriptors, which only this system lets a test read.
#pragma once

#include <unistd.h>

#include "net/Platform.h"

bool IsNonBlocking(SOCKET hSocket);
bool IsCloseOnExec(SOCKET hSocket);
// Whether the descriptor number is open in this process.
bool IsOpenDescriptor(int fd);
// Lowest descriptor number that is free now; with the limit set to it, the
// next descriptor can't be created.
inline int LowestFreeDescriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}
