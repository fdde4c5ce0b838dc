/*
 * Prints a message and flushes it, so redirected output is not held back.
 */
#include "server/CMySocksServerDirected.h"

#include <cstdio>

void CMySocksServerDirected::OnError(const std::string& sMessage) {
    std::printf("%s\n", sMessage.c_str());
    std::fflush(stdout);
}
