// Loopback helpers for the socket tests: a listener, a blocking connect, a
// connected pair, a wait for readability, and the addresses the system gave
// them.
#pragma once

#include <string>

#include "net/socket/CWSocket.h"
#include "net/socket/CWSocketException.h"

// The code of the CWSocketException that the call throws; 0 if none.
int CodeOf(auto&& call) {
    try {
        call();
    } catch (const CWSocketException& e) {
        return e.m_nErrorCode;
    }
    return 0;
}

// One Receive of at most nLength bytes, as text.
std::string ReceiveText(CWSocket& socket, int nLength);

// A listener on 127.0.0.1 with a port chosen by the system, a client
// connected to it and the accepted server side.
struct CLoopbackPair {
    CLoopbackPair();

    CWSocket m_Listener;
    CWSocket m_Client;
    CWSocket m_Server;
};

// Listens on 127.0.0.1 with a system-chosen port.
void ListenOnLoopback(CWSocket& listener);
// A new socket connected to 127.0.0.1:nPort in blocking mode.
void ConnectToLoopback(CWSocket& socket, unsigned nPort);
// True once a receive would not block (data, the peer's close or an error)
// within nTimeoutMs.
bool WaitReadable(const CWSocket& socket, unsigned nTimeoutMs);

// "address:port" of the socket's local or peer address.
std::string LocalAddressText(SOCKET hSocket);
std::string PeerAddressText(SOCKET hSocket);
unsigned LocalPort(SOCKET hSocket);
int LocalFamily(SOCKET hSocket);

// A connect without blocking, as Win32 code makes it: select FD_CONNECT on
// hEvent, then connect to 127.0.0.1:nPort; the connect reports WSAEWOULDBLOCK
// and FD_CONNECT its end, once.
void StartConnect(CWSocket& socket, HANDLE hEvent, unsigned nPort);
