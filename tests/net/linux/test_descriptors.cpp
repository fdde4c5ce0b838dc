/*
 * Asks fcntl for a descriptor's flags and changes none; a failed F_GETFD means not open.
 */
#include "test_descriptors.h"

#include <fcntl.h>

bool IsNonBlocking(SOCKET hSocket) {
    return (fcntl(hSocket, F_GETFL) & O_NONBLOCK) != 0;
}

bool IsCloseOnExec(SOCKET hSocket) {
    return (fcntl(hSocket, F_GETFD) & FD_CLOEXEC) != 0;
}

bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}
