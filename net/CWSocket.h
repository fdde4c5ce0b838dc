// Owner of one socket. Every failing socket call throws a CWSocketException
// with the platform's code; Close and the destructor never throw.
#pragma once

#include <string>

#include "net/Platform.h"

class CAddressList;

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

    // Does not close a socket held before.
    void Create(int nType, int nProtocol, int nFamily);
    void Close();
    void Attach(SOCKET hSocket);
    void Bind(const sockaddr* pAddress, int nLength);
    void Listen(int nBacklog);
    // pLength: in, the size of the buffer; out, the length of the peer's
    // address. The new socket goes to target.Attach.
    void Accept(CWSocket& target, sockaddr* pAddress, int* pLength);
    // As on Windows, an address in 0.0.0.0/8 or :: fails with
    // WSAEADDRNOTAVAIL before any packet is sent.
    void Connect(const sockaddr* pAddress, int nLength);
    // Returns the bytes the stack took, possibly fewer than nLength.
    int Send(const void* pData, int nLength, int nFlags);
    // Returns the bytes received; 0 after the peer's orderly close.
    int Receive(void* pBuffer, int nLength, int nFlags);
    // True when a Receive would not block: data, the peer's close or an error.
    bool PollReadable(unsigned nTimeout);

    // Binds to m_sLocalBindAddress (its resolved family wins) or, when that
    // is empty, to the wildcard address of nFamily (AF_INET or AF_INET6).
    void CreateBound(unsigned nPort, int nType, int nFamily);
    // Tries each resolved address in turn until one connects; the result is
    // a connected socket in blocking mode.
    void CreateConnected(const char* pszHost, unsigned nPort, int nType, int nFamily,
                         int nProtocol);
    void CreateConnected(const char* pszHost, const char* pszService, int nType, int nFamily,
                         int nProtocol);
    // The same with the destination resolved beforehand by ResolveDestination;
    // pszService is the destination's, for BindLocal.
    void CreateConnected(const CAddressList& destinations, const char* pszService, int nType);
    // Resolves a destination as CreateConnected does; throws the resolver's
    // code.
    static void ResolveDestination(CAddressList& destinations, const char* pszHost,
                                   const char* pszService, int nType, int nFamily, int nProtocol);
    // True when the address is one of this machine's: a socket can be bound
    // to it.
    static bool IsLocalAddress(const sockaddr* pAddress, int nLength);
    // Binds the new socket to m_sLocalBindAddress with the given service;
    // does nothing when no bind address is set.
    void BindLocal(const char* pszService);

  protected:
    SOCKET m_hSocket;
    std::string m_sLocalBindAddress;

  private:
    void CreateReusable(int nType, int nFamily);
};
