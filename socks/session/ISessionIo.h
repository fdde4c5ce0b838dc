// What a SOCKS session asks of the driver that runs it: the reads, sends,
// lookups, connects and relays of one client. Each operation either ends at
// once and returns its result, or returns IO_PENDING; the driver then calls
// CSocksSession::OnIoComplete with the result once it has ended. The worker's
// driver ends every one at once, with today's blocking waits; an event
// thread's driver ends them from its event port.
#pragma once

#include <functional>
#include <string>

#include "net/Platform.h"
#include "socks/protocol/CParseResult.h"
#include "socks/session/CRelayOutcome.h"

class CAddressList;

class ISessionIo {
  public:
    // Every result is one of these or a WSA code (> 0).
    static constexpr int RESULT_OK = 0;
    static constexpr int IO_PENDING = -1;

    // Looks at the bytes of a message gathered so far.
    using CParse = std::function<CParseResult(const BYTE* pData, int nCount)>;

    virtual ~ISessionIo() = default;

    // Gathers bytes from the client, those left after the last message
    // first, into a buffer of nSize until parse finds the message complete
    // (RESULT_OK; the bytes after it are kept for the next read and the
    // relay) or malformed. Any failure, the read time-out, the negotiation
    // deadline, the client's close or a stop: a result other than RESULT_OK.
    // bFirst: the client's first message, which ends also on a wake-up with
    // nothing to read. parse stays valid until the read has ended.
    virtual int ReadMessage(int nSize, bool bFirst, const CParse& parse) = 0;
    // All nLength bytes to the client within the write time-out: RESULT_OK,
    // or the WSA code (WSAEWOULDBLOCK for the time-out). pData stays valid
    // until the send has ended.
    virtual int SendToClient(const BYTE* pData, int nLength) = 0;
    // The blocking name lookup of a destination (SOCK_STREAM, any family):
    // RESULT_OK with destinations filled, or the resolver's code.
    virtual int Resolve(const std::string& sHost, const std::string& sService,
                        CAddressList& destinations) = 0;
    // Connects to each of destinations in turn (bound to the settings'
    // connect bind address) within the connect time-out and the negotiation
    // deadline: RESULT_OK, the last attempt's WSA code, or WSAEINTR on a stop.
    virtual int Connect(const CAddressList& destinations, const std::string& sService) = 0;
    // Tie the client's socket, before the first read, and the onward one,
    // after Connect whatever its result or after a failed Resolve, to the
    // driver's notifications; they end at once. False when that fails, as
    // it does for an onward socket that is not there; dwError is then the
    // system's code.
    virtual bool WatchClient(DWORD& dwError) = 0;
    virtual bool WatchOnward(DWORD& dwError) = 0;
    // Admits the client that a PROXY protocol header named, or the balancer
    // that sent it for a connection of its own, as the listener admits the
    // clients it accepts; it ends at once. nullptr, the connection then
    // holding its place among its address's, or the reason of the refusal.
    virtual const char* AdmitClient(const sockaddr* pClientAddress) = 0;
    // The local address of the connected onward socket, BND.ADDR and
    // BND.PORT of a CONNECT's reply; all zeros when there is none.
    virtual sockaddr_in6 BoundAddress() const = 0;
    // The address the onward socket is connected to; all zeros when none.
    virtual sockaddr_in6 RemoteAddress() const = 0;
    // The port the client connected to: the listening socket's.
    virtual uint16_t ServedPort() const = 0;
    // True when the address is one of this machine's.
    virtual bool IsLocalAddress(const sockaddr* pAddress, int nLength) const = 0;
    // Relays both ways until the relay ends (bytes left after the last
    // message go to the destination first): RESULT_OK.
    virtual int Relay() = 0;
    // How the last relay ended, once it has: a relay that could not start
    // ended on an error.
    virtual CRelayOutcome RelayOutcome() const = 0;
    // UDP ASSOCIATE and BIND, each served to its end by the driver, with its
    // replies and lines: RESULT_OK once served.
    virtual int ServeUdpAssociate() = 0;
    virtual int ServeBind() = 0;
    // Runs work where it may block for long, such as a password hash: the
    // worker's driver at once, an event thread's on a worker of the pool.
    // RESULT_OK once it has run, WSAEINTR when a stop or a stopped pool
    // leaves it undone. work holds what it uses: the session may end
    // before it runs.
    virtual int RunOnWorker(std::function<void()> work) = 0;
};
