#include "net/linux/CReadyList.h"

void CReadyList::Add(CEventRecord& record) {
    if (record.m_nReadySequence != 0) {
        return;
    }
    record.m_nReadySequence = ++m_nAdded;
    record.m_pPreviousReady = m_pLast;
    record.m_pNextReady = nullptr;
    (m_pLast != nullptr ? m_pLast->m_pNextReady : m_pFirst) = &record;
    m_pLast = &record;
}

void CReadyList::Remove(CEventRecord& record) {
    if (record.m_nReadySequence == 0) {
        return;
    }
    (record.m_pPreviousReady != nullptr ? record.m_pPreviousReady->m_pNextReady : m_pFirst) =
        record.m_pNextReady;
    (record.m_pNextReady != nullptr ? record.m_pNextReady->m_pPreviousReady : m_pLast) =
        record.m_pPreviousReady;
    record.m_pPreviousReady = nullptr;
    record.m_pNextReady = nullptr;
    record.m_nReadySequence = 0;
}

// Records added from here on have higher numbers and stand behind the older
// ones, so the first with a higher number ends the pass.
void CReadyList::RunAll() {
    const uint64_t nLast = m_nAdded;
    while (m_pFirst != nullptr && m_pFirst->m_nReadySequence <= nLast) {
        CEventRecord& record = *m_pFirst;
        Remove(record);
        record.Run();
    }
}
