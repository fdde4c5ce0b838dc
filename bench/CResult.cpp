/*
 * Collects the figures of one measurement and its first failure, then renders them as a single
 * JSON object. Add and Fail only store; ToJson does the formatting, with texts going through Quote
 * and figures through Number, so that a quote or control character in an error text cannot break
 * the line.
 */
#include "bench/CResult.h"

#include <cmath>
#include <cstdio>

#include "bench/CBenchError.h"

namespace {

std::string Quote(const std::string& sText) {
    std::string sQuoted = "\"";
    for (const char c : sText) {
        if (c == '"' || c == '\\') {
            sQuoted += '\\';
            sQuoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char szEscape[8];
            std::snprintf(szEscape, sizeof szEscape, "\\u%04x", static_cast<unsigned char>(c));
            sQuoted += szEscape;
        } else {
            sQuoted += c;
        }
    }
    return sQuoted + "\"";
}

std::string Number(double dValue) {
    char szText[64];
    // Whole numbers below 1e15 keep all their digits: 1500000 stays 1500000, where %.4g would give
    // 1.5e+06.
    if (std::isfinite(dValue) && dValue == std::floor(dValue) && std::fabs(dValue) < 1e15) {
        std::snprintf(szText, sizeof szText, "%.0f", dValue);
    } else if (std::isfinite(dValue) && std::fabs(dValue) >= 1000) {
        std::snprintf(szText, sizeof szText, "%.1f", dValue);
    } else if (std::isfinite(dValue)) {
        // Below 1000 four significant digits remain: 12.3456 gives 12.35, while 1234.56 gives
        // 1234.6 above.
        std::snprintf(szText, sizeof szText, "%.4g", dValue);
    } else {
        // JSON has no notation for NaN or infinity.
        return "null";
    }
    return szText;
}

}  // namespace

CResult::CResult(std::string sTest) : m_sTest(std::move(sTest)) {}

void CResult::Add(const char* pszName, double dValue) {
    m_Figures.emplace_back(pszName, dValue);
}

void CResult::Fail(const CBenchError& error) {
    Fail(error.what(), error.m_bStall);
}

void CResult::Fail(const std::string& sError, bool bStall) {
    // The first failure is the cause; later ones follow from it.
    if (!m_bOk) {
        return;
    }
    m_bOk = false;
    m_bStall = bStall;
    m_sError = sError;
}

std::string CResult::ToJson(const std::string& sLabel) const {
    std::string sLine = "{\"label\":";
    sLine.append(Quote(sLabel)).append(",\"test\":").append(Quote(m_sTest));
    for (const auto& [sName, dValue] : m_Figures) {
        sLine.append(",").append(Quote(sName)).append(":").append(Number(dValue));
    }
    sLine.append(",\"ok\":").append(m_bOk ? "true" : "false");
    if (!m_bOk) {
        sLine.append(",\"stall\":").append(m_bStall ? "true" : "false");
        sLine.append(",\"error\":").append(Quote(m_sError));
    }
    return sLine.append("}");
}
