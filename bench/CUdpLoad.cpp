#include "bench/CUdpLoad.h"

#include <chrono>
#include <cstring>

#include "bench/CBenchError.h"
#include "bench/CBenchPlatform.h"
#include "net/socket/CWSocketException.h"

namespace {

using Clock = std::chrono::steady_clock;

// RSV, FRAG, ATYP 1, 127.0.0.1 and the port.
constexpr size_t HEADER_LENGTH = 10;
// A window silent this long is taken as lost.
constexpr unsigned SILENCE_MS = 200;
// What may still come back after the last send.
constexpr unsigned DRAIN_MS = 500;

}  // namespace

CUdpLoad::CUdpLoad(const sockaddr_in& relay, bool bHeader, unsigned nEchoPort)
    : m_Relay(relay), m_bHeader(bHeader), m_nEchoPort(nEchoPort) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        m_Socket.Create(SOCK_DGRAM, 0, AF_INET);
        m_Socket.Bind(reinterpret_cast<const sockaddr*>(&local), sizeof local);
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, "opening the UDP socket");
    }
    // The header names the echo as the destination, its port high byte first: 8080 becomes 31,
    // 144.
    const uint8_t header[HEADER_LENGTH] = {0,
                                           0,
                                           0,
                                           1,
                                           127,
                                           0,
                                           0,
                                           1,
                                           static_cast<uint8_t>(nEchoPort >> 8),
                                           static_cast<uint8_t>(nEchoPort)};
    // The bytes behind the header stay zero and serve as the payload.
    std::memcpy(m_Datagram, header, sizeof header);
}

CUdpLoad::SFigures CUdpLoad::Run(size_t nSize, size_t nWindowBytes, double dSeconds) {
    // The window counts datagrams, not bytes: 65536 bytes at size 1400 allow 46. A size above the
    // window still gets one, or nothing would ever be sent. nSize must not be 0, as it divides.
    const uint64_t nWindow = nWindowBytes / nSize > 0 ? nWindowBytes / nSize : 1;
    SFigures figures;
    uint64_t nOnTheirWay = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(dSeconds);
    while (Clock::now() < end) {
        // Tops the window up: the whole of it at the start or after a loss, otherwise one datagram
        // for each that returned.
        for (; nOnTheirWay < nWindow; ++nOnTheirWay, ++figures.m_nSent) {
            SendOne(nSize);
        }
        if (!CBenchPlatform::WaitReadable(m_Socket.GetHandle(), SILENCE_MS)) {
            nOnTheirWay = 0;  // lost: the next window goes out
            continue;
        }
        const uint64_t nReturned = TakeReturned(nSize);
        figures.m_nReturned += nReturned;
        // Datagrams given up as lost may still arrive and count as returned, so more can come back
        // than are held to be on their way. With 46 on their way and 50 returned the count becomes
        // 0; a plain subtraction would wrap to a huge number and stop the sending.
        nOnTheirWay -= nReturned < nOnTheirWay ? nReturned : nOnTheirWay;
    }
    // Taken before the drain, so that waiting for stragglers does not lengthen the measured time,
    // although their returns still count.
    figures.m_dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each arrival starts the wait afresh; the drain ends when everything sent is back or after
    // DRAIN_MS of silence.
    while (figures.m_nReturned < figures.m_nSent &&
           CBenchPlatform::WaitReadable(m_Socket.GetHandle(), DRAIN_MS)) {
        figures.m_nReturned += TakeReturned(nSize);
    }
    return figures;
}

void CUdpLoad::SendOne(size_t nSize) {
    // Direct mode starts behind the header and sends the payload alone. In both modes
    // HEADER_LENGTH + nSize must fit into m_Datagram.
    const size_t nOffset = m_bHeader ? 0 : HEADER_LENGTH;
    const size_t nLength = (m_bHeader ? HEADER_LENGTH : 0) + nSize;
    try {
        m_Socket.SendTo(m_Datagram + nOffset, static_cast<int>(nLength),
                        reinterpret_cast<const sockaddr*>(&m_Relay), sizeof m_Relay);
    } catch (const CWSocketException& e) {
        throw CBenchError::FromSocket(e, "sending a datagram");
    }
}

uint64_t CUdpLoad::TakeReturned(size_t nSize) {
    const size_t nExpected = (m_bHeader ? HEADER_LENGTH : 0) + nSize;
    uint64_t nReturned = 0;
    uint8_t buffer[65535];
    // A wait of 0 only asks whether something is there, so the loop empties the socket without
    // blocking and ends when nothing is left.
    while (CBenchPlatform::WaitReadable(m_Socket.GetHandle(), 0)) {
        sockaddr_storage from{};
        int nFrom = sizeof from;
        int nLength = 0;
        try {
            nLength = m_Socket.ReceiveFrom(buffer, sizeof buffer,
                                           reinterpret_cast<sockaddr*>(&from), &nFrom);
        } catch (const CWSocketException& e) {
            throw CBenchError::FromSocket(e, "receiving a datagram");
        }
        // The reply carries a header as long as the one sent: size 1400 must come back as 1410
        // bytes through the relay and as 1400 directly. Another length ends the run as an error,
        // not as a loss.
        if (static_cast<size_t>(nLength) != nExpected) {
            throw CBenchError("a datagram of " + std::to_string(nLength) + " bytes came back for " +
                                  std::to_string(nExpected),
                              false);
        }
        ++nReturned;
    }
    return nReturned;
}
