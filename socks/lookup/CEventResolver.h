// The name lookups of one event thread's connections. A name the cache holds
// is answered at once; any other lookup takes its turn among those of its
// client address (CLookupTurns, shared by the event threads) and then goes
// to the thread's resolver. A lookup starts in Begin and ends in End, and
// nowhere else. Owned and used by the event thread; outlives its
// connections.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/event/CNameResolver.h"
#include "net/socket/CAddressList.h"
#include "socks/lookup/CLookupTurns.h"

class CEventPort;
class CNameCache;

class CEventResolver {
  public:
    // The lookup's code (0, or the resolver's) and its addresses, valid
    // during the call.
    using COnAnswer = std::function<void(int nResult, const CAddressList& addresses)>;

    // One lookup, waiting or under way; destroying it cancels it and frees
    // its turn.
    class CLookup {
      public:
        ~CLookup();
        CLookup(const CLookup&) = delete;
        CLookup& operator=(const CLookup&) = delete;

      private:
        friend class CEventResolver;
        enum class EState { Waiting, UnderWay, Done };

        CLookup(CEventResolver& owner, std::string sClient, std::string sHost, std::string sService,
                COnAnswer onAnswer);

        CEventResolver& m_Owner;
        const std::string m_sClient;
        const std::string m_sHost;
        const std::string m_sService;
        COnAnswer m_OnAnswer;
        EState m_eState = EState::Waiting;
        CLookupTurns::CWaiter m_Waiter;
        // What a turn granted from another thread finds, once posted here:
        // empty once the lookup is gone.
        std::shared_ptr<CLookup*> m_pSelf;
        std::unique_ptr<CNameResolver::CLookup> m_pUnderWay;
    };

    // Everything given outlives the resolver; pCache null keeps nothing.
    CEventResolver(CEventPort& port, CLookupTurns& turns, CNameCache* pCache);
    // False, with WSAGetLastError, when the resolver cannot start; no
    // lookup is asked for then.
    bool Open(const std::string& sServers = std::string());
    // On the thread, once its connections are gone: the resolver lets go.
    void Close();

    // True, with the code and the addresses, when the cache answers now.
    bool FindKept(const std::string& sHost, const std::string& sService, int& nResult,
                  CAddressList& addresses);
    // The lookup of sHost for a client of address sClient; onAnswer runs
    // once, on the thread, never from inside this call, unless the lookup is
    // destroyed first.
    std::unique_ptr<CLookup> Lookup(const std::string& sClient, const std::string& sHost,
                                    const std::string& sService, COnAnswer onAnswer);

  private:
    void Begin(CLookup& lookup);
    void OnAnswered(CLookup& lookup, CNameResolver::CAnswer& answer);
    void End(CLookup& lookup);

    CEventPort& m_Port;
    CLookupTurns& m_Turns;
    CNameResolver m_Resolver;
    CNameCache* const m_pCache;
};
