// What an event port tells the owner of a socket: the end of each operation
// started on it. Called on the port's thread, from CEventPort::Wait only,
// never from inside the call that started the operation, and never after
// the socket has been closed or destroyed.
#pragma once

#include "net/Platform.h"

class CEventSocket;

class IEventHandler {
  public:
    // What a Forward from a socket has come to.
    enum class EForward {
        Held,       // bytes of the piece wait for room at the destination;
                    // again after each partial hand-on
        Delivered,  // the whole piece is handed on: the next may start
        Ended,      // the source's orderly close, with nothing held
        Failed,     // either socket failed: nError
    };

    virtual ~IEventHandler() = default;

    // A Receive: nLength bytes at pData, valid only during the call; 0 and
    // nError 0 is the peer's orderly close; nError a WSA code on a failure.
    virtual void OnReceived(CEventSocket& socket, const BYTE* pData, int nLength, int nError) = 0;
    // A Send: every byte handed to the system (nError 0), or its failure.
    virtual void OnSent(CEventSocket& socket, int nError) = 0;
    // A Connect: 0 once connected, or its WSA code (WSAECONNREFUSED, ...).
    virtual void OnConnected(CEventSocket& socket, int nError) = 0;
    // A Forward from socket: see EForward; nError only with Failed.
    virtual void OnForwarded(CEventSocket& socket, EForward eWhat, int nError) = 0;
    // A ReceiveFrom: one datagram of nLength bytes at pData from pFrom, both
    // valid only during the call; nError a WSA code on a failure
    // (WSAEMSGSIZE: it was longer than asked for, and is lost). Only the
    // handlers of datagram sockets take it.
    virtual void OnReceivedFrom(CEventSocket& /*socket*/, const BYTE* /*pData*/, int /*nLength*/,
                                const sockaddr* /*pFrom*/, int /*nFromLength*/, int /*nError*/) {}
    // An Accept: hAccepted, a connected stream socket in blocking mode (but
    // from a shared listener, see CEventSocket::AttachShared) that the
    // handler now owns, from pFrom; INVALID_SOCKET and nError on a
    // failure. Only the handlers of listening sockets take it.
    virtual void OnAccepted(CEventSocket& /*socket*/, SOCKET /*hAccepted*/,
                            const sockaddr* /*pFrom*/, int /*nFromLength*/, int /*nError*/) {}
};
