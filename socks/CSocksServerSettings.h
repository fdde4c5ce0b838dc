// The server's configuration: loaded at start-up and again at each reload,
// each load a new record that is never changed after. The listener hands
// every accepted connection the record current then, which its worker or
// event thread reads without locks for the connection's whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/Platform.h"
#include "net/sync/CDeadline.h"
#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CPortRangeList.h"

class CUserStore;

struct CSocksServerSettings {
    // The time-outs that 0 turns off, as a wait takes them: INFINITE for none.
    DWORD ConnectLimit() const { return WaitOf(m_ConnectTimeout); }
    DWORD NegotiationLimit() const { return WaitOf(m_NegotiationTimeout); }
    DWORD IdleLimit() const { return WaitOf(m_IdleTimeout); }
    DWORD HalfCloseLimit() const { return WaitOf(m_HalfCloseTimeout); }
    // The same, as deadlines counted from now.
    CDeadline ConnectDeadline() const { return CDeadline(ConnectLimit()); }
    CDeadline NegotiationDeadline() const { return CDeadline(NegotiationLimit()); }
    CDeadline IdleDeadline() const { return CDeadline(IdleLimit()); }

    uint16_t m_Port = 1080;
    std::string m_ListenBindAddress;
    std::string m_ConnectBindAddress;
    uint32_t m_ReadTimeout = 3000;
    int32_t m_ThreadPoolSize = 20;
    // Threads that carry every connection's negotiation and relay without
    // blocking, the workers then only looking names up; 0: each connection
    // has a worker of its own from its greeting to its close.
    uint32_t m_EventThreads = 0;
    // Keep the event threads' answers to name lookups for their TTL (at most
    // 300 s) and failed lookups for 30 s.
    bool m_DnsCache = false;
    // m_EventThreads was set to "auto": one a CPU the process may run on.
    bool m_EventThreadsAuto = false;
    uint32_t m_WriteTimeout = 3000;
    // Longest wait for one onward connect, in ms; 0 leaves it to the system.
    uint32_t m_ConnectTimeout = 0;
    // Longest time from taking a client to the end of its SOCKS reply, in ms;
    // 0 for none.
    uint32_t m_NegotiationTimeout = 0;
    bool m_EnableThreadLifetime = false;
    uint32_t m_ThreadLifetime = 120;
    // The completion port queue feeds the workers instead of the directed one.
    bool m_UseIOCPQueue = false;
    bool m_Socks4 = true;
    bool m_Socks5 = true;
    bool m_AnonymousAuthentication = true;
    bool m_UsernamePasswordAuthentication = true;
    std::string m_Username;
    std::string m_Password;
    // The users file as read (a relative path taken from the INI's folder),
    // and its users, whom the user name / password method accepts besides
    // m_Username; empty and null for none.
    std::string m_UsersFile;
    std::shared_ptr<const CUserStore> m_pUsers;
    // The most one receive of a relay takes, in either mode: the size of each
    // of a worker's two relay buffers, and of an event relay's receive.
    uint32_t m_RelayBufferSize = 1024;
    // A close from one side is passed on as a shutdown of sending to the
    // other, which the relay goes on serving until it closes too.
    bool m_HalfClose = false;
    // Milliseconds without a byte moved either way that end a relay; 0 for none.
    uint32_t m_IdleTimeout = 0;
    // Milliseconds a relay waits for the other side's close once one side's
    // end has been passed on; 0 for no limit but the idle time-out.
    uint32_t m_HalfCloseTimeout = 0;
    // Access rules; an empty list of those that allow allows everything.
    CAddressRuleList m_AllowClients;
    CAddressRuleList m_AllowDestinations;
    CAddressRuleList m_DenyDestinations;  // wins over m_AllowDestinations
    CPortRangeList m_AllowDestinationPorts;
    // The most connections one client address may have open at once; 0 for
    // no limit.
    uint32_t m_MaxClientsPerAddress = 0;
    // Load balancers whose connections begin with a PROXY protocol header
    // that names the client they relay; empty for none.
    CAddressRuleList m_ProxyProtocolFrom;
    // Serve the BIND command (SOCKS 5 and SOCKS 4): a listening port for one
    // connection from the requested peer.
    bool m_Bind = false;
    // Read the host name of a SOCKS 4a request and connect to it.
    bool m_Socks4a = false;
    // Serve SOCKS 5 UDP ASSOCIATE: a relay of datagrams for the client's
    // connection's lifetime; off, the command gets REP 7.
    bool m_UdpAssociate = false;
    // The file that every line goes to, appended; empty for standard output.
    std::string m_LogFile;
    // A record of key=value pairs after each relay and each refusal.
    bool m_TrafficLog = false;
    // Address and port of the metrics page (GET /metrics); empty for none.
    std::string m_MetricsAddress;

  private:
    static DWORD WaitOf(uint32_t nTimeout) { return nTimeout == 0 ? INFINITE : nTimeout; }
};
