// Owner of one socket. Every failing socket call throws a CWSocketException
// with the platform's code; Close and the destructor never throw.
#pragma once

#include <string>

#include "net/Platform.h"
#include "net/sync/CDeadline.h"

class CAddressList;
class CWaitableTimer;

class CWSocket {
  public:
    CWSocket();
    virtual ~CWSocket();
    CWSocket(const CWSocket&) = delete;
    CWSocket& operator=(const CWSocket&) = delete;

    // Host name or address literal that CreateBound and BindLocal bind to;
    // empty for none.
    void SetLocalBindAddress(const std::string& sAddress);
    SOCKET GetHandle() const;
    // Each timed wait on this socket ends by the deadline, however long its
    // own time-out.
    void SetDeadline(const CDeadline& deadline);

    // Does not close a socket held before.
    void Create(int nType, int nProtocol, int nFamily);
    // The same in non-blocking mode from the start, as an event socket wants
    // it (on Linux one call, not three).
    void CreateNonBlocking(int nType, int nProtocol, int nFamily);
    void Close();
    void Attach(SOCKET hSocket);
    // Gives the socket up unclosed; INVALID_SOCKET when none is held.
    SOCKET Detach();
    void Bind(const sockaddr* pAddress, int nLength);
    void Listen(int nBacklog);
    // pLength: in, the size of the buffer; out, the length of the peer's
    // address. The new socket goes to target.Attach.
    void Accept(CWSocket& target, sockaddr* pAddress, int* pLength);
    // As on Windows, an address in 0.0.0.0/8 or :: fails with
    // WSAEADDRNOTAVAIL before any packet is sent. On a non-blocking socket a
    // connection still being made throws WSAEWOULDBLOCK.
    void Connect(const sockaddr* pAddress, int nLength);
    // Returns the bytes the stack took, possibly fewer than nLength.
    int Send(const void* pData, int nLength, int nFlags);
    // Returns the bytes received; 0 after the peer's orderly close.
    int Receive(void* pBuffer, int nLength, int nFlags);
    // Nagle's algorithm on (false) or off (true) for a TCP socket: off, a
    // small send goes out at once even while an earlier one is not yet
    // acknowledged. False when the socket refuses it.
    bool SetNoDelay(bool bNoDelay);
    // nHow SD_SEND: the peer reads the end of the stream once the data sent
    // before has arrived; receiving goes on.
    void Shutdown(int nHow);
    // A datagram socket's next datagram: its size, and its source in pFrom
    // (pFromLength: in, the buffer's size; out, the source's length). As on
    // Windows, a datagram longer than nLength fills the buffer and throws
    // WSAEMSGSIZE, the rest of it lost; nothing waiting throws
    // WSAEWOULDBLOCK on a non-blocking socket. Earlier sends that met an
    // unreachable port never fail it.
    int ReceiveFrom(void* pBuffer, int nLength, sockaddr* pFrom, int* pFromLength);
    // Sends one datagram whole and returns nLength. As Connect, a
    // destination in 0.0.0.0/8 or :: fails with WSAEADDRNOTAVAIL before any
    // packet is sent; a datagram above the protocol's largest fails with
    // WSAEMSGSIZE.
    int SendTo(const void* pData, int nLength, const sockaddr* pTo, int nToLength);

    // Binds to m_sLocalBindAddress (its resolved family wins) or, when that
    // is empty, to the wildcard address of nFamily (AF_INET or AF_INET6). An
    // IPv6 socket also takes IPv4 peers: a listener on "::" serves both.
    void CreateBound(unsigned nPort, int nType, int nFamily);
    // Tries each address of destinations, resolved by ResolveDestination, in
    // turn until one connects; pszService is the destination's, for
    // BindLocal. Each attempt connects without blocking and waits in one
    // wait for hStopEvent, for hConnectEvent (tied here to the attempt's
    // FD_CONNECT) and for the timer, armed with dwTimeout (INFINITE: the
    // system's own limit) or less when the deadline comes first. A time-out
    // fails the attempt with WSAETIMEDOUT; a stop throws WSAEINTR at once and
    // tries no further address, and so does the deadline, with WSAETIMEDOUT.
    // Otherwise the last attempt's code is thrown (CConnectPlan). The result
    // is a connected socket in non-blocking mode.
    void CreateConnected(const CAddressList& destinations, const char* pszService, int nType,
                         DWORD dwTimeout, CWaitableTimer& timer, HANDLE hStopEvent,
                         HANDLE hConnectEvent);
    // Resolves a destination for CreateConnected; throws the resolver's code.
    static void ResolveDestination(CAddressList& destinations, const char* pszHost,
                                   const char* pszService, int nType, int nFamily, int nProtocol);
    // The local address of hSocket in either family; all zeros when the
    // system gives none or it does not fit.
    static sockaddr_in6 LocalAddressOf(SOCKET hSocket);
    // The same of its peer's address.
    static sockaddr_in6 PeerAddressOf(SOCKET hSocket);
    // The nLength bytes of pAddress, cut to the size of either family's
    // address; zeros past them.
    static sockaddr_in6 CopyOf(const sockaddr* pAddress, int nLength);
    // True when the address is one of this machine's: a socket can be bound
    // to it.
    static bool IsLocalAddress(const sockaddr* pAddress, int nLength);
    // The local address, with port 0, that a connection to pDestination
    // would leave from, as the system's routes choose it: a datagram socket
    // connected there takes it, and sends nothing. Throws, WSAEADDRNOTAVAIL
    // for 0.0.0.0/8 and :: as Connect does.
    static void FindSourceAddress(const sockaddr* pDestination, int nLength, sockaddr_in6& source);
    // 0.0.0.0/8, also IPv4-mapped, and ::, which no connect reaches, as on
    // Windows.
    static bool IsUnspecifiedNetwork(const sockaddr* pAddress, int nLength);
    // Binds the new socket to m_sLocalBindAddress with the given service;
    // does nothing when no bind address is set.
    void BindLocal(const char* pszService);

  protected:
    // dwTimeout, or the time left when the deadline comes first.
    DWORD WaitLimit(DWORD dwTimeout) const;

    SOCKET m_hSocket;
    std::string m_sLocalBindAddress;
    CDeadline m_Deadline;

  private:
    void CreateReusable(int nType, int nFamily);
    void CreateBindable(int nType, int nFamily);
    void ConnectAndWait(const addrinfo& candidate, DWORD dwTimeout, CWaitableTimer& timer,
                        HANDLE hStopEvent, HANDLE hConnectEvent);
    bool TakeConnectResult(HANDLE hConnectEvent);
};
