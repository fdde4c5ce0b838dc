/*
 * Turns each result into a JSON line and a readable summary, both marked with the label, and keeps
 * track of whether all have succeeded.
 */
#include "bench/CReport.h"

#include <cstdio>

namespace {

void WriteLine(FILE* pStream, const std::string& sLine) {
    const std::string sWhole = sLine + "\n";
    std::fwrite(sWhole.data(), 1, sWhole.size(), pStream);
    std::fflush(pStream);
}

}  // namespace

CReport::CReport(std::string sLabel) : m_sLabel(std::move(sLabel)) {}

void CReport::Print(const CResult& result) {
    // One failed result keeps this false for good, whatever follows.
    m_bAllOk = m_bAllOk && result.m_bOk;
    WriteLine(stdout, result.ToJson(m_sLabel));
    std::string sSummary = "[" + m_sLabel + "] " + result.m_sTest + ": ";
    if (result.m_bOk) {
        sSummary += result.m_sSummary;
    } else {
        sSummary += (result.m_bStall ? "STALL, " : "FAILED, ") + result.m_sError;
    }
    WriteLine(stderr, sSummary);
}

void CReport::Note(const std::string& sText) const {
    WriteLine(stderr, "[" + m_sLabel + "] " + sText);
}
