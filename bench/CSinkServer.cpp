/*
 * Takes in the announced number of bytes piece by piece, compares each piece with the pattern at
 * its offset, and answers only after the last one, so that the client's acknowledgement covers the
 * whole upload.
 */
#include "bench/CSinkServer.h"

#include <algorithm>

#include "bench/CPattern.h"

void CSinkServer::Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) {
    const CPattern& pattern = CPattern::Instance();
    const uint64_t nCount = socket.ReceiveCount("reading the count");
    bool bIntact = true;
    for (uint64_t nOffset = 0; nOffset < nCount;) {
        const size_t nWanted =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), nCount - nOffset));
        const size_t nReceived = socket.ReceiveSome(buffer.data(), nWanted, "swallowing");
        // An upload that ends before its count gets no acknowledgement at all.
        if (nReceived == 0) {
            return;
        }
        // After a mismatch the comparing stops but the reading goes on, so the client can finish
        // sending and then read ACK_BAD.
        bIntact = bIntact && pattern.Matches(nOffset, buffer.data(), nReceived);
        nOffset += nReceived;
    }
    const uint8_t nAck = bIntact ? ACK_GOOD : ACK_BAD;
    socket.SendAll(&nAck, 1, "acknowledging");
    DrainUntilClosed(socket, buffer);
}
