#include "bench/CFirstError.h"

void CFirstError::Record(const CBenchError& error) {
    const std::lock_guard<std::mutex> lock(m_Lock);
    ++m_nCount;
    if (!m_Error) {
        m_Error.emplace(error);
    }
}

void CFirstError::ApplyTo(CResult& result) {
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Error) {
        result.Fail(*m_Error);
    }
}

unsigned CFirstError::Count() {
    const std::lock_guard<std::mutex> lock(m_Lock);
    return m_nCount;
}

void CFirstError::ThrowFirst() {
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Error) {
        throw *m_Error;
    }
}
