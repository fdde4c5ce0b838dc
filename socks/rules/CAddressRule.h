// One entry of an address list: a host or a network, for destinations
// perhaps only some of its ports. Written "10.0.0.0/8", "192.168.1.7",
// "fd00::/8", "127.0.0.1:1081-1083", "[::1]:22" or "[fd00::/8]:443": an IPv6
// address takes brackets (around it and its prefix) when a port follows,
// since its own colons would hide the port's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "socks/protocol/CIPAddress.h"
#include "socks/rules/CPortRange.h"

class CAddressRule {
  public:
    // An address without a prefix length is one host (/32 or /128). A
    // prefix with host bits set (10.1.2.3/8) stands for its network
    // (10.0.0.0/8): the entry means what it says, only written loosely. An
    // IPv4-mapped address with a prefix of 96 or more becomes the IPv4 rule
    // it stands for. A port or a range after the address only when
    // bAllowPort.
    bool Parse(std::string_view sEntry, bool bAllowPort);
    // An IPv6 rule never matches an IPv4 address nor the other way round.
    bool Matches(const CIPAddress& address, uint16_t nPort) const {
        return address.IsIPv6() == m_Network.IsIPv6() &&
               address.SharesPrefix(m_Network, m_nPrefix) && m_Ports.Matches(nPort);
    }
    // "10.0.0.0/8", "::1/128", "127.0.0.1/32:1081-1083", "[::1/128]:22":
    // always with the prefix length, the IPv6 form with a port in brackets.
    std::string GetText() const;

  private:
    static bool SplitPorts(std::string_view sEntry, std::string_view& sAddress,
                           std::string_view& sPorts, bool& bPorts);
    static bool ParsePrefix(std::string_view sText, int nMax, int& nPrefix);

    CIPAddress m_Network;
    int m_nPrefix = 0;
    CPortRange m_Ports;  // every port unless the entry names some
    bool m_bPorts = false;
};
