// One measurement: its name, its figures in order, and either success or
// the reason it failed.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CBenchError;

class CResult {
  public:
    explicit CResult(std::string sTest);

    void Add(const char* pszName, double dValue);
    void Fail(const CBenchError& error);
    void Fail(const std::string& sError, bool bStall);
    // One line, without the newline.
    std::string ToJson(const std::string& sLabel) const;

    std::string m_sTest;
    bool m_bOk = true;
    bool m_bStall = false;
    std::string m_sError;
    std::string m_sSummary;
    std::vector<std::pair<std::string, double>> m_Figures;
};
