// The replies: the bytes say the reply code, the bound address (of either
// family or none) and the request a failure repeats, and what the writer
// gives must read back, by the request parser, as that reply: VER 5, REP,
// RSV 0, the address in the family the rules choose, and nothing after it.
// A SOCKS 4 reply is eight bytes whatever it names.
#include <algorithm>
#include <cstring>

#include "socks/protocol/CSocksMessageParser.h"
#include "socks/protocol/CSocksReplyWriter.h"
#include "socks/protocol/SocksWire.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

// The input's bytes one after another, zeros once they run out.
class CBytes {
  public:
    CBytes(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    // The index stops at m_nSize, so an empty input never reads m_pData and still decodes to a
    // whole test case.
    BYTE Next() { return m_nNext < m_nSize ? m_pData[m_nNext++] : 0; }
    void Fill(void* pTo, size_t nCount) {
        auto* p = static_cast<BYTE*>(pTo);
        for (size_t i = 0; i < nCount; ++i) {
            p[i] = Next();
        }
    }

  private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nNext = 0;
};

// None, IPv4 or IPv6, by the selector's low bits; none is all zeros.
sockaddr_in6 BoundOf(CBytes& bytes) {
    // Zeroed first because the IPv4 case fills only the front of the record.
    sockaddr_in6 bound{};
    // The remainder of the whole byte chooses: 7 gives 1 for IPv4, 5 gives 2 for IPv6, and 6 or an
    // exhausted input gives 0 for no address.
    switch (bytes.Next() % 3) {
        case 1: {
            sockaddr_in ipv4{};
            ipv4.sin_family = AF_INET;
            bytes.Fill(&ipv4.sin_addr, IPV4_ADDRESS_LENGTH);
            // Ports are stored as raw bytes, already in network order, which is why CheckAddress
            // applies ntohs before comparing.
            bytes.Fill(&ipv4.sin_port, PORT_LENGTH);
            // sockaddr_in is the smaller structure and its family field overlays sin6_family, so
            // later code can tell the families apart through sin6_family alone.
            std::memcpy(&bound, &ipv4, sizeof(ipv4));
            break;
        }
        case 2:
            bound.sin6_family = AF_INET6;
            bytes.Fill(&bound.sin6_addr, IPV6_ADDRESS_LENGTH);
            bytes.Fill(&bound.sin6_port, PORT_LENGTH);
            break;
        default:
            break;
    }
    return bound;
}

// Every field is filled whatever the address type, so a reply that falls back to the domain name
// form always has a name to repeat, possibly an empty one.
CSocksAddress RequestOf(CBytes& bytes) {
    CSocksAddress request;
    request.m_AddressType = bytes.Next();
    bytes.Fill(request.m_Address.data(), request.m_Address.size());
    request.m_NameLength = bytes.Next();
    bytes.Fill(request.m_Name.data(), request.m_NameLength);
    request.m_Port = static_cast<uint16_t>((bytes.Next() << 8) | bytes.Next());
    return request;
}

// A success takes its type from the bound address, and no address counts as IPv4. A failure keeps
// the request's IPv4 or IPv6 type; any other type byte, known or not, becomes a domain name.
BYTE ExpectedType(BYTE nReplyCode, const CSocksAddress& request, const sockaddr_in6& bound) {
    if (nReplyCode == REPLY_SUCCEEDED) {
        return bound.sin6_family == AF_INET6 ? ATYP_IPV6 : ATYP_IPV4;
    }
    const BYTE nType = request.m_AddressType;
    return nType == ATYP_IPV4 || nType == ATYP_IPV6 ? nType : ATYP_DOMAINNAME;
}

// An address of the reply's family is the bound one, any other all zeros.
void CheckAddress(const CSocks5RequestDetails& read, const sockaddr_in6& bound) {
    // These zeros stay the expected value when the families differ: a failed IPv6 request with an
    // IPv4 bound address must read back as sixteen zero bytes and port 0.
    BYTE address[IPV6_ADDRESS_LENGTH] = {};
    uint16_t nPort = 0;
    if (read.m_AddressType == ATYP_IPV4 && bound.sin6_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &bound, sizeof(ipv4));
        std::memcpy(address, &ipv4.sin_addr, IPV4_ADDRESS_LENGTH);
        nPort = ntohs(ipv4.sin_port);
    } else if (read.m_AddressType == ATYP_IPV6 && bound.sin6_family == AF_INET6) {
        std::memcpy(address, &bound.sin6_addr, IPV6_ADDRESS_LENGTH);
        nPort = ntohs(bound.sin6_port);
    }
    // For IPv4 only the first four bytes of the parsed address are compared; the rest are not part
    // of the reply.
    const size_t nLength =
        read.m_AddressType == ATYP_IPV4 ? IPV4_ADDRESS_LENGTH : IPV6_ADDRESS_LENGTH;
    FUZZ_CHECK(std::memcmp(read.m_Address.data(), address, nLength) == 0);
    FUZZ_CHECK(read.m_Port == nPort);
}

void CheckSocks5(BYTE nReplyCode, const CSocksAddress& request, const sockaddr_in6& bound) {
    // One byte more than the longest reply holds a marker, so a write just past the limit shows.
    BYTE reply[MAX_REPLY_LENGTH + 1];
    reply[MAX_REPLY_LENGTH] = 0xA5;
    const int nLength = CSocksReplyWriter::WriteSocks5Reply(nReplyCode, request, bound, reply);
    FUZZ_CHECK(nLength > REQUEST_HEADER_LENGTH && nLength <= MAX_REPLY_LENGTH);
    FUZZ_CHECK(reply[MAX_REPLY_LENGTH] == 0xA5);
    FUZZ_CHECK(reply[0] == SOCKS5_VERSION && reply[COMMAND_OFFSET] == nReplyCode &&
               reply[2] == RESERVED);
    CSocks5RequestDetails read;
    const CParseResult result = CSocksMessageParser::ParseRequestDetails(read, reply, nLength);
    FUZZ_CHECK(result.m_State == CParseResult::COMPLETE && result.m_nConsumed == nLength);
    FUZZ_CHECK(read.m_AddressType == ExpectedType(nReplyCode, request, bound));
    if (read.m_AddressType != ATYP_DOMAINNAME) {
        CheckAddress(read, bound);
        return;
    }
    // Only a failure gets here, since a success is always IPv4 or IPv6. The name and port must be
    // the request's own, not those of the bound address.
    FUZZ_CHECK(read.m_NameLength == request.m_NameLength);
    FUZZ_CHECK(std::memcmp(read.m_Name.data(), request.m_Name.data(), request.m_NameLength) == 0);
    FUZZ_CHECK(read.m_Port == request.m_Port);
}

// The port is expected for either family, but the four address bytes stay zero unless the bound
// address is IPv4.
void CheckSocks4(bool bGranted, const sockaddr_in6& address) {
    BYTE reply[MAX_REPLY_LENGTH];
    // Filling the whole buffer makes a reply byte left unset, or a ninth byte written, show.
    std::fill(std::begin(reply), std::end(reply), BYTE{0xA5});
    FUZZ_CHECK(CSocksReplyWriter::WriteSocks4Reply(bGranted, address, reply) ==
               SOCKS4_REPLY_LENGTH);
    FUZZ_CHECK(reply[0] == SOCKS4_REPLY_VERSION);
    FUZZ_CHECK(reply[1] == (bGranted ? SOCKS4_GRANTED : SOCKS4_REJECTED));
    // sin_port and sin6_port lie at the same offset, so this one comparison serves both families,
    // and no address gives port 0.
    FUZZ_CHECK(std::memcmp(reply + SOCKS4_PORT_OFFSET, &address.sin6_port, PORT_LENGTH) == 0);
    BYTE ipv4[SOCKS4_ADDRESS_LENGTH] = {};
    if (address.sin6_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof(in));
        std::memcpy(ipv4, &in.sin_addr, SOCKS4_ADDRESS_LENGTH);
    }
    FUZZ_CHECK(std::memcmp(reply + SOCKS4_ADDRESS_OFFSET, ipv4, SOCKS4_ADDRESS_LENGTH) == 0);
    FUZZ_CHECK(reply[SOCKS4_REPLY_LENGTH] == 0xA5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CBytes bytes(pData, nSize);
    const BYTE nReplyCode = bytes.Next();
    // Separate statements fix the order in which the input is used up: reply code, bound address,
    // request. Reordering them would change what existing inputs mean.
    const sockaddr_in6 bound = BoundOf(bytes);
    const CSocksAddress request = RequestOf(bytes);
    CheckSocks5(nReplyCode, request, bound);
    // The low bit of the same byte picks the SOCKS 4 outcome, so 5 is granted and 4 is rejected,
    // whatever the code means in SOCKS 5.
    CheckSocks4((nReplyCode & 1) != 0, bound);
    return 0;
}
