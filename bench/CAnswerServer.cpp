/*
 * Echoes one byte per connection; the buffer must hold at least that byte.
 */
#include "bench/CAnswerServer.h"

void CAnswerServer::Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) {
    socket.ReceiveAll(buffer.data(), 1, "reading the question");
    socket.SendAll(buffer.data(), 1, "answering");
    // Returning closes the connection.
}
