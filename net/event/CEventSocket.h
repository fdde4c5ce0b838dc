// A socket served by an event port: it owns the socket and starts the
// operations whose ends the port reports to its handler. At most one
// operation that takes from the socket (Receive, ReceiveFrom, Accept or a
// Forward from it) and one that hands to it (Send, Connect, or a Forward
// into it) are pending at a time. Owned and used by the port's thread only.
//
// Linux: the socket is registered with epoll once, edge-triggered for both
// directions; an operation is tried at once and, when it would block, goes
// on at the next readiness. Windows: the socket is tied to the completion
// port and each operation is an overlapped WSARecv, WSASend, ConnectEx,
// WSARecvFrom, WSASendTo or AcceptEx; the buffer of a pending operation
// belongs to the port's record of it, which outlives a close until the
// system is done with it. A pending ReceiveFrom holds its nMost bytes until
// a datagram arrives; a Receive or Forward holds them only while data keeps
// coming, and none while the socket is idle or its end is read.
#pragma once

#include <memory>

#include "net/Platform.h"
#include "net/event/IEventHandler.h"

class CEventPort;

class CEventSocket {
  public:
    CEventSocket(CEventPort& port, IEventHandler& handler);
    ~CEventSocket();  // closes the socket; no report follows
    CEventSocket(const CEventSocket&) = delete;
    CEventSocket& operator=(const CEventSocket&) = delete;

    // Takes hSocket (a stream socket, connected or still to connect) and
    // ties it to the port. False, with WSAGetLastError, when that fails; the
    // socket is owned either way.
    bool Attach(SOCKET hSocket);
    // The same for a socket already non-blocking (accepted from a selected
    // listener, or made by CWSocket::CreateNonBlocking), whose mode need not
    // be asked for or changed.
    bool AttachNonBlocking(SOCKET hSocket);
    // Gives the socket up unclosed, no longer tied to the port's reports;
    // only with nothing pending. INVALID_SOCKET when none is held.
    SOCKET Detach();
    // Where listeners may be shared (SharesListeners), ties a listening
    // socket that other ports tie too: each connection that comes wakes one
    // of the ports that wait, and an Accept gives a non-blocking socket, for
    // AttachNonBlocking. The socket stays its owner's and non-blocking for
    // good: Detach it before it is closed. False, with WSAGetLastError.
    bool AttachShared(SOCKET hListener);
    // Linux: any number of epoll instances wait for one socket. Windows: a
    // socket ties to one completion port only, so each listener has one
    // port, which hands its connections on.
    static bool SharesListeners();
    SOCKET GetHandle() const;
    IEventHandler& Handler() const { return *m_pHandler; }

    // Up to nMost bytes, as soon as any have arrived: OnReceived.
    void Receive(int nMost);
    // Hands all nLength bytes to the system; what it cannot take at once is
    // copied and goes on later: OnSent. nLength 0 reports at once (later).
    void Send(const BYTE* pData, int nLength);
    // Connects the attached, unconnected socket to pAddress: OnConnected. As
    // CWSocket::Connect, 0.0.0.0/8 and :: fail with WSAEADDRNOTAVAIL.
    // Binds it to the wildcard address first when it is not bound (the
    // completion port's connect wants a bound socket).
    void Connect(const sockaddr* pAddress, int nLength);
    // Takes one piece of up to nMost bytes from this socket as soon as any
    // has arrived and hands all of it to destination: OnForwarded to this
    // socket's handler. Pieces above 1024 bytes go through a splice pipe
    // where the system has them, taken from the port's pool while the piece
    // is in it; others through a buffer.
    void Forward(CEventSocket& destination, int nMost);
    // Bytes the Forwards from this socket have taken from it; all of them
    // are handed on but for a piece still held when it closes.
    ULONGLONG ForwardedBytes() const { return m_ullForwarded; }
    // On a datagram socket: one datagram of up to nMost bytes, as soon as
    // one has arrived: OnReceivedFrom.
    void ReceiveFrom(int nMost);
    // On a datagram socket: hands the datagram to pTo to the system now, or
    // drops it, as a datagram may be dropped anywhere on its way: false,
    // with WSAGetLastError, when the system refuses it or has no room. No
    // report follows, and any number may be under way. As CWSocket::SendTo,
    // 0.0.0.0/8 and :: fail with WSAEADDRNOTAVAIL.
    bool SendTo(const BYTE* pData, int nLength, const sockaddr* pTo, int nToLength);
    // On a listening socket: the next connection, as soon as one comes:
    // OnAccepted. Counts as the operation that takes from the socket.
    void Accept();
    // Ends a pending Receive early: its report still follows, with the bytes
    // that had arrived before, or with nError WSA_OPERATION_ABORTED. Then
    // another operation may take from the socket without losing a byte.
    void CancelReceive();
    // The peer reads the end of the stream after what was handed on; false
    // when the socket refuses it.
    bool Shutdown();
    // Ends every pending operation unreported, a Forward into or from this
    // socket included, and closes the socket.
    void Close();

  private:
    struct CState;  // the backend's

    CEventPort* const m_pPort;
    IEventHandler* const m_pHandler;
    std::unique_ptr<CState> m_pState;
    ULONGLONG m_ullForwarded = 0;
};
