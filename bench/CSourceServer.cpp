/*
 * Streams the requested number of bytes directly from the shared pattern; the buffer's size only
 * limits each piece, and its memory is first handed on when draining.
 */
#include "bench/CSourceServer.h"

#include <algorithm>

#include "bench/CPattern.h"

void CSourceServer::Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) {
    const CPattern& pattern = CPattern::Instance();
    const uint64_t nCount = socket.ReceiveCount("reading the count");
    // Each piece is sent from the pointer At returns, so it is kept within MAX_SPAN as well.
    const uint64_t nPiece = std::min<uint64_t>(buffer.size(), CPattern::MAX_SPAN);
    for (uint64_t nOffset = 0; nOffset < nCount;) {
        const uint64_t nLength = std::min(nPiece, nCount - nOffset);
        socket.SendAll(pattern.At(nOffset), nLength, "streaming");
        nOffset += nLength;
    }
    DrainUntilClosed(socket, buffer);
}
