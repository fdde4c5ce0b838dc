// Looks host names up for one event port without blocking its thread: each
// answer comes later as a task of the port, never from inside the call that
// asked. Linux: c-ares, its sockets registered with the port's epoll and its
// time-outs on the port's timers, so that it needs no thread of its own.
// Windows: GetAddrInfoExW with a completion routine, whose answer is posted
// to the port. Owned and used by the port's thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/Platform.h"
#include "net/socket/CAddressList.h"

class CEventPort;

class CNameResolver {
  public:
    // What a lookup came to: m_nResult 0 with the stream addresses, or the
    // resolver's code (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...).
    struct CAnswer {
        static constexpr DWORD NO_TTL = INFINITE;

        int m_nResult = 0;
        CAddressList m_Addresses;
        // Seconds the name's servers let the answer be kept; NO_TTL when the
        // resolver does not say.
        DWORD m_dwTtl = NO_TTL;
    };
    using COnAnswer = std::function<void(CAnswer& answer)>;

    // A lookup under way. Destroying it cancels the lookup: its answer never
    // comes, and the system is asked to stop where it can.
    class CLookup {
      public:
        virtual ~CLookup() = default;
    };

    explicit CNameResolver(CEventPort& port);
    ~CNameResolver();
    CNameResolver(const CNameResolver&) = delete;
    CNameResolver& operator=(const CNameResolver&) = delete;

    // Reads the system's resolver configuration, or, where sServers names
    // some ("127.0.0.1:5353,[::1]:53"), asks those instead; Windows always
    // asks the system's. False, with WSAGetLastError, when it cannot.
    bool Open(const std::string& sServers = std::string());
    // The addresses of sHost for a stream to sService (a port number);
    // onAnswer runs once, on the port's thread, unless the lookup is
    // destroyed first. A null lookup, with no answer to come, when the
    // resolver is not open.
    std::unique_ptr<CLookup> Lookup(const std::string& sHost, const std::string& sService,
                                    COnAnswer onAnswer);
    // Ends every lookup unanswered and lets the system's resources go, on
    // the port's thread (the destructor does so too, where it runs).
    void Close();

  private:
    struct CState;  // the backend's

    CEventPort& m_Port;
    std::unique_ptr<CState> m_pState;
};
