/*
 * Writes a message to standard output and flushes, so buffering never delays it.
 */
#include "server/CMySocksServerIOCP.h"

#include <cstdio>

void CMySocksServerIOCP::OnError(const std::string& sMessage) {
    std::printf("%s\n", sMessage.c_str());
    std::fflush(stdout);
}
