// Every value the SOCKS 4, SOCKS 5 and user name / password messages carry,
// named once. Lengths are in bytes.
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
