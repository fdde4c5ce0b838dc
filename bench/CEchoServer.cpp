/*
 * Sends back each piece as it arrives; a receive of zero bytes marks the client's close.
 */
#include "bench/CEchoServer.h"

void CEchoServer::Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) {
    for (;;) {
        const size_t nReceived = socket.ReceiveSome(buffer.data(), buffer.size(), "echoing");
        if (nReceived == 0) {
            return;
        }
        socket.SendAll(buffer.data(), nReceived, "echoing");
    }
}
