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
// A client's IPv4 or IPv6 socket address as every line about the client
// names it: a dotted quad, or the eight groups of an IPv6 address, each as
// four upper-case hexadecimal digits, joined by dots.
std::string ClientAddressText(const sockaddr* pAddress);
// The port, in host order, of an IPv4 or IPv6 socket address: it sits at the
// same place in both.
uint16_t PortOf(const sockaddr* pAddress);
// An IPv4 or IPv6 socket address as records name it: 127.0.0.1:40112, or
// an IPv6 address in its shortest form, in brackets, as [::1]:443. An
// IPv4-mapped IPv6 address is written as its IPv4 one.
std::string EndpointText(const sockaddr* pAddress);
// A host and port: a name or an IPv4 address as it is, an IPv6 one in
// brackets.
std::string HostPortText(const std::string& sHost, uint16_t nPort);
