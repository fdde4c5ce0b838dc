// The header of a client's datagram in a UDP associate: RSV (2), FRAG,
// ATYP, the address, the port; DATA follows. Any bytes at all may arrive.
#include <algorithm>
#include <cstring>

#include "socks/protocol/CUdpRequestHeader.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

// The header's length by what its first bytes say; 0 for no header.
int HeaderLength(const BYTE* p, int nCount) {
    // The type byte is read only once this check has passed, so a short or empty input gives 0
    // without p being touched.
    if (nCount < REQUEST_HEADER_LENGTH) {
        return 0;
    }
    switch (p[ATYP_OFFSET]) {
        case ATYP_IPV4:
            return REQUEST_HEADER_LENGTH + IPV4_ADDRESS_LENGTH + PORT_LENGTH;
        case ATYP_IPV6:
            return REQUEST_HEADER_LENGTH + IPV6_ADDRESS_LENGTH + PORT_LENGTH;
        case ATYP_DOMAINNAME:
            // The byte after ATYP is the name's length, so it must have arrived before it can be
            // read. An 11-byte name gives 4 + 1 + 11 + 2 = 18. The result may exceed nCount; the
            // caller compares the two.
            return nCount > REQUEST_HEADER_LENGTH
                       ? REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE +
                             p[REQUEST_HEADER_LENGTH] + PORT_LENGTH
                       : 0;
        default:
            return 0;
    }
}

bool HasZeroInName(const BYTE* p) {
    // This reads the whole name, so the caller must first know that the full header arrived. An
    // empty name searches no bytes and holds no zero.
    return p[ATYP_OFFSET] == ATYP_DOMAINNAME &&
           std::memchr(p + REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE, 0,
                       p[REQUEST_HEADER_LENGTH]) != nullptr;
}

void CheckFields(const CUdpRequestHeader& header, const BYTE* p) {
    const int nLength = header.m_nLength;
    FUZZ_CHECK(header.m_Reserved == ((p[0] << 8) | p[1]));
    FUZZ_CHECK(header.m_Fragment == p[UDP_FRAGMENT_OFFSET]);
    FUZZ_CHECK(header.m_AddressType == p[ATYP_OFFSET]);
    // The port is the header's last two bytes, high byte first: 0x1F 0x90 is 8080.
    FUZZ_CHECK(header.m_Port == ((p[nLength - PORT_LENGTH] << 8) | p[nLength - 1]));
    if (header.m_AddressType == ATYP_DOMAINNAME) {
        FUZZ_CHECK(header.m_NameLength == p[REQUEST_HEADER_LENGTH]);
        // The parser must end the name itself: the buffer was filled with 0xAA, so without a new
        // terminator strlen would run on into stale bytes.
        FUZZ_CHECK(std::strlen(header.m_Name.data()) == header.m_NameLength);
        FUZZ_CHECK(std::memcmp(header.m_Name.data(),
                               p + REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE,
                               header.m_NameLength) == 0);
    } else {
        // What remains between the fixed part and the port: 10 - 4 - 2 = 4 bytes for IPv4, 22 - 4
        // - 2 = 16 for IPv6.
        const int nAddress = nLength - REQUEST_HEADER_LENGTH - PORT_LENGTH;
        FUZZ_CHECK(std::memcmp(header.m_Address.data(), p + REQUEST_HEADER_LENGTH, nAddress) == 0);
    }
}

// An IPv4 or IPv6 header written from what was parsed reads back the same.
void CheckWrittenAddress(const CUdpRequestHeader& header, const BYTE* p) {
    if (header.m_AddressType == ATYP_DOMAINNAME) {
        return;
    }
    sockaddr_storage address{};
    // The parsed port is in host order, while a sockaddr holds it in network order.
    const uint16_t nPort = htons(header.m_Port);
    if (header.m_AddressType == ATYP_IPV4) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
        ipv4.sin_family = AF_INET;
        std::memcpy(&ipv4.sin_addr, header.m_Address.data(), IPV4_ADDRESS_LENGTH);
        ipv4.sin_port = nPort;
    } else {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
        ipv6.sin6_family = AF_INET6;
        std::memcpy(&ipv6.sin6_addr, header.m_Address.data(), IPV6_ADDRESS_LENGTH);
        ipv6.sin6_port = nPort;
    }
    BYTE written[MAX_UDP_HEADER_LENGTH] = {};
    const int nWritten =
        CUdpRequestHeader::WriteAddress(reinterpret_cast<const sockaddr*>(&address), written);
    // Writing starts at ATYP, without RSV and FRAG, so an IPv4 address takes 7 bytes and 3 + 7
    // makes the header's 10.
    FUZZ_CHECK(ATYP_OFFSET + nWritten == header.m_nLength);
    FUZZ_CHECK(std::memcmp(written, p + ATYP_OFFSET, nWritten) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // A receive never takes more than the largest datagram.
    const int nCount = static_cast<int>(std::min<size_t>(nSize, MAX_UDP_PAYLOAD));
    CUdpRequestHeader header;
    header.m_Name.fill('\xAA');  // stale bytes, as from an earlier datagram
    const bool bParsed = header.Parse(pData, nCount);
    const int nLength = HeaderLength(pData, nCount);
    // The order matters: the name is searched only after its length is known to fit in the input.
    // Bytes past the header are DATA and do not affect the result.
    const bool bExpected = nLength != 0 && nLength <= nCount && !HasZeroInName(pData);
    FUZZ_CHECK(bParsed == bExpected);
    if (bParsed) {
        FUZZ_CHECK(header.m_nLength == nLength);
        CheckFields(header, pData);
        CheckWrittenAddress(header, pData);
    }
    return 0;
}
