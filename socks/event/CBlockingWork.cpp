#include "socks/event/CBlockingWork.h"

#include <utility>

#include "net/event/CEventPort.h"

CBlockingWork::CBlockingWork(CEventPort& port, std::shared_ptr<CAnswer> pAnswer,
                             std::function<void()> work)
    : m_Port(port), m_pAnswer(std::move(pAnswer)), m_Work(std::move(work)) {}

// What the work wrote is handed to the event thread by the post.
void CBlockingWork::Run() {
    m_Work();
    std::shared_ptr<CAnswer> pAnswer = m_pAnswer;
    m_Port.Post([pAnswer] {
        if (pAnswer->m_OnDone) {
            pAnswer->m_OnDone();
        }
    });
}
