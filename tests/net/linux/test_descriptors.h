// The flags of Linux descriptors, which only this system lets a test read.
#pragma once

#include "net/Platform.h"

bool IsNonBlocking(SOCKET hSocket);
bool IsCloseOnExec(SOCKET hSocket);
// Whether the descriptor number is open in this process.
bool IsOpenDescriptor(int fd);
