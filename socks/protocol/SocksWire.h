// Every value the SOCKS 4, SOCKS 5 and user name / password messages carry,
// and the PROXY protocol header a load balancer puts before them, named once.
// Lengths are in bytes.
#pragma once

#include "net/Platform.h"

// SOCKS 4 request: VN, CD, DSTPORT, DSTIP, then USERID and its zero byte.
// SOCKS 4a: DSTIP 0.0.0.x with x not 0, and the host name with its zero byte
// after the user id's.
constexpr BYTE SOCKS4_VERSION = 4;
constexpr BYTE SOCKS4_COMMAND_CONNECT = 1;
constexpr BYTE SOCKS4_COMMAND_BIND = 2;
constexpr int SOCKS4_USERID_OFFSET = 8;
constexpr int SOCKS4_PORT_OFFSET = 2;
constexpr int SOCKS4_ADDRESS_OFFSET = 4;
constexpr int SOCKS4_ADDRESS_LENGTH = 4;

// SOCKS 4 reply: VN, CD, DSTPORT, DSTIP, at the request's offsets.
constexpr BYTE SOCKS4_REPLY_VERSION = 0;
constexpr BYTE SOCKS4_GRANTED = 90;
constexpr BYTE SOCKS4_REJECTED = 91;
constexpr int SOCKS4_REPLY_LENGTH = 8;

// SOCKS 5 method selection: VER, NMETHODS, METHODS; the reply is VER, METHOD.
constexpr BYTE SOCKS5_VERSION = 5;
constexpr int METHOD_SELECTION_HEADER_LENGTH = 2;
constexpr int MAX_METHOD_COUNT = 255;
constexpr BYTE METHOD_NO_AUTHENTICATION = 0x00;
constexpr BYTE METHOD_USERNAME_PASSWORD = 0x02;
constexpr BYTE METHOD_NONE_ACCEPTABLE = 0xFF;
constexpr int METHOD_SELECTION_REPLY_LENGTH = 2;

// User name / password request: VER, ULEN, UNAME, PLEN, PASSWD; the reply is
// VER, STATUS.
constexpr BYTE USER_AUTHENTICATION_VERSION = 1;
constexpr int USER_AUTHENTICATION_USERNAME_OFFSET = 2;
constexpr int USER_AUTHENTICATION_LENGTH_SIZE = 1;  // ULEN, PLEN
constexpr BYTE USER_AUTHENTICATION_SUCCESS = 0;
constexpr BYTE USER_AUTHENTICATION_FAILURE = 1;
constexpr int USER_AUTHENTICATION_REPLY_LENGTH = 2;

// SOCKS 5 request and reply: VER, CMD or REP, RSV, ATYP, the address, the port.
constexpr int REQUEST_HEADER_LENGTH = 4;
constexpr int COMMAND_OFFSET = 1;
constexpr int ATYP_OFFSET = 3;
constexpr BYTE COMMAND_CONNECT = 1;
constexpr BYTE COMMAND_BIND = 2;
constexpr BYTE COMMAND_UDP_ASSOCIATE = 3;
constexpr BYTE RESERVED = 0;
constexpr BYTE ATYP_IPV4 = 1;
constexpr BYTE ATYP_DOMAINNAME = 3;
constexpr BYTE ATYP_IPV6 = 4;
constexpr int IPV4_ADDRESS_LENGTH = 4;
constexpr int IPV6_ADDRESS_LENGTH = 16;
constexpr int DOMAIN_NAME_LENGTH_SIZE = 1;  // LEN, before the name
constexpr int MAX_DOMAIN_NAME_LENGTH = 255;
constexpr int PORT_LENGTH = 2;

constexpr BYTE REPLY_SUCCEEDED = 0;
constexpr BYTE REPLY_GENERAL_FAILURE = 1;
constexpr BYTE REPLY_NOT_ALLOWED = 2;
constexpr BYTE REPLY_NETWORK_UNREACHABLE = 3;
constexpr BYTE REPLY_HOST_UNREACHABLE = 4;
constexpr BYTE REPLY_CONNECTION_REFUSED = 5;
constexpr BYTE REPLY_COMMAND_NOT_SUPPORTED = 7;

// The largest SOCKS 5 reply: ATYP 3 with a name of the longest length.
constexpr int MAX_REPLY_LENGTH =
    REQUEST_HEADER_LENGTH + DOMAIN_NAME_LENGTH_SIZE + MAX_DOMAIN_NAME_LENGTH + PORT_LENGTH;

// The header of a datagram of a UDP associate, either way: RSV (2), FRAG,
// ATYP, DST.ADDR, DST.PORT; DATA follows. ATYP sits where a request has it.
constexpr int UDP_FRAGMENT_OFFSET = 2;
constexpr BYTE UDP_WHOLE_DATAGRAM = 0;  // FRAG of a datagram that is not a fragment
// The largest header: ATYP 3 with a name of the longest length.
constexpr int MAX_UDP_HEADER_LENGTH = MAX_REPLY_LENGTH;
// The largest UDP payload: a receive buffer this size takes any datagram.
constexpr int MAX_UDP_PAYLOAD = 65535;

// What each read gathers at most, room for its largest message.
constexpr int CONNECTION_REQUEST_BUFFER = 257;
constexpr int REQUEST_DETAILS_BUFFER = 263;
constexpr int USER_AUTHENTICATION_BUFFER = 515;
// The longest SOCKS 4a host name and its zero byte.
constexpr int SOCKS4A_HOST_NAME_BUFFER = MAX_DOMAIN_NAME_LENGTH + 1;

// PROXY protocol header, text form (version 1): "PROXY", a blank, TCP4, TCP6
// or UNKNOWN, and for the first two the source and destination addresses and
// ports, each after one blank; CR LF ends it within its first 107 bytes.
constexpr char PROXY_V1_SIGNATURE[] = "PROXY ";
constexpr int PROXY_V1_SIGNATURE_LENGTH = sizeof(PROXY_V1_SIGNATURE) - 1;
constexpr int PROXY_V1_MAX_LENGTH = 107;
constexpr int PROXY_V1_MAX_PORT_DIGITS = 5;

// Binary form (version 2): a signature of 12 bytes, the version and the
// command, the address family and the transport, the length of the rest
// (high byte first), then the addresses, the ports and TLVs to skip.
constexpr BYTE PROXY_V2_SIGNATURE[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr int PROXY_V2_SIGNATURE_LENGTH = sizeof(PROXY_V2_SIGNATURE);
constexpr int PROXY_V2_COMMAND_OFFSET = 12;  // version in the high four bits
constexpr int PROXY_V2_FAMILY_OFFSET = 13;   // transport in the low four bits
constexpr int PROXY_V2_LENGTH_OFFSET = 14;
constexpr int PROXY_V2_HEADER_LENGTH = 16;
constexpr BYTE PROXY_V2_VERSION = 0x2;
constexpr BYTE PROXY_V2_LOCAL = 0x0;  // the balancer's own connection, a health check
constexpr BYTE PROXY_V2_PROXY = 0x1;
constexpr BYTE PROXY_V2_FAMILY_UNSPEC = 0x0;
constexpr BYTE PROXY_V2_FAMILY_INET = 0x1;
constexpr BYTE PROXY_V2_FAMILY_INET6 = 0x2;
constexpr BYTE PROXY_V2_FAMILY_UNIX = 0x3;
constexpr BYTE PROXY_V2_TRANSPORT_UNSPEC = 0x0;
constexpr BYTE PROXY_V2_TRANSPORT_STREAM = 0x1;
constexpr BYTE PROXY_V2_TRANSPORT_DGRAM = 0x2;
// Source and destination addresses, then source and destination ports.
constexpr int PROXY_V2_INET_ADDRESSES_LENGTH = 2 * IPV4_ADDRESS_LENGTH + 2 * PORT_LENGTH;
constexpr int PROXY_V2_INET6_ADDRESSES_LENGTH = 2 * IPV6_ADDRESS_LENGTH + 2 * PORT_LENGTH;

// What the read of a PROXY protocol header gathers at most: any text form,
// and a binary one with up to 4080 bytes of addresses and TLVs. A longer
// one is refused.
constexpr int PROXY_HEADER_BUFFER = 4096;
