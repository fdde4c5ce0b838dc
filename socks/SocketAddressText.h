// The texts and the port of socket addresses, as every line of the server
// names them.
#pragma once

#include <cstdint>
#include <string>

#include "net/Platform.h"

// A dotted quad of four address bytes in network order.
std::string IPv4Text(const BYTE* pAddress);
// Eight 16-bit groups, each first byte high, as four upper-case hex digits
// joined by cSeparator.
std::string IPv6Text(const BYTE* pAddress, char cSeparator);
// The port, in host order, of an IPv4 or IPv6 socket address: it sits at the
// same place in both.
uint16_t PortOf(const sockaddr* pAddress);
