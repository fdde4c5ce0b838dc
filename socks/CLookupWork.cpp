#include "socks/CLookupWork.h"

#include <utility>

#include "net/CEventPort.h"
#include "net/CWSocket.h"
#include "net/CWSocketException.h"

CLookupWork::CLookupWork(CEventPort& port, std::shared_ptr<CAnswer> pAnswer, std::string sHost,
                         std::string sService)
    : m_Port(port),
      m_pAnswer(std::move(pAnswer)),
      m_sHost(std::move(sHost)),
      m_sService(std::move(sService)) {}

// The answer is written before the post, which hands it to the event thread.
void CLookupWork::Run() {
    try {
        CWSocket::ResolveDestination(m_pAnswer->m_Destinations, m_sHost.c_str(), m_sService.c_str(),
                                     SOCK_STREAM, AF_UNSPEC, 0);
    } catch (const CWSocketException& e) {
        m_pAnswer->m_nResult = e.m_nErrorCode;
    }
    std::shared_ptr<CAnswer> pAnswer = m_pAnswer;
    m_Port.Post([pAnswer] {
        if (pAnswer->m_OnAnswered) {
            pAnswer->m_OnAnswered();
        }
    });
}
