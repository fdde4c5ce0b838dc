// The name lookups of one event thread's connections. A name the cache holds
// is answered at once; any other lookup takes its turn among those of its
// client address (at most MOST_PER_CLIENT under way at once, the rest
// waiting in order and holding nothing but their place, so that one address
// never holds up another's) and then goes to the thread's resolver. Start
// and the end of a lookup under way are each in one place here (Begin,
// End). Owned and used by the event thread; outlives its connections.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/CAddressList.h"
#include "net/CNameResolver.h"

class CEventPort;
class CNameCache;

class CEventResolver {
  public:
    static constexpr size_t MOST_PER_CLIENT = 8;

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
        CLookup(CEventResolver& owner, std::string sClient, std::string sHost, std::string sService,
                COnAnswer onAnswer);

        CEventResolver& m_Owner;
        const std::string m_sClient;
        const std::string m_sHost;
        const std::string m_sService;
        COnAnswer m_OnAnswer;
        bool m_bWaiting = false;
        std::unique_ptr<CNameResolver::CLookup> m_pUnderWay;
    };

    // pCache null: nothing is kept.
    CEventResolver(CEventPort& port, CNameCache* pCache);
    // False, with WSAGetLastError, when the resolver cannot start; no
    // lookup is asked for then.
    bool Open(const std::string& sServers = std::string());

    // True, with the code and the addresses, when the cache answers now.
    bool FindKept(const std::string& sHost, const std::string& sService, int& nResult,
                  CAddressList& addresses);
    // The lookup of sHost for a client of address sClient; onAnswer runs
    // once, on the thread, never from inside this call, unless the lookup is
    // destroyed first.
    std::unique_ptr<CLookup> Lookup(const std::string& sClient, const std::string& sHost,
                                    const std::string& sService, COnAnswer onAnswer);

  private:
    struct CClient {
        size_t m_nUnderWay = 0;
        std::deque<CLookup*> m_Waiting;
    };

    void Begin(CLookup& lookup);
    void OnAnswered(CLookup& lookup, CNameResolver::CAnswer& answer);
    // The lookup no longer counts among its client's; the next waiting one
    // starts.
    void End(CLookup& lookup);
    void Forget(CLookup& lookup);

    CNameResolver m_Resolver;
    CNameCache* const m_pCache;
    std::unordered_map<std::string, CClient> m_Clients;
};
