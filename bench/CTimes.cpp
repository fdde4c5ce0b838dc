#include "bench/CTimes.h"

#include <algorithm>

void CTimes::AddFailure(const std::string& sError) {
    if (m_nFailures++ == 0) {
        m_sFirstError = sError;
    }
}

void CTimes::Sort() {
    std::sort(m_Seconds.begin(), m_Seconds.end());
}

double CTimes::Percentile(const std::vector<double>& sorted, double dFraction) {
    if (sorted.empty()) {
        return 0;
    }
    const size_t nIndex = static_cast<size_t>(dFraction * static_cast<double>(sorted.size() - 1));
    return sorted[nIndex];
}
