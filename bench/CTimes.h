// Durations of one kind, in seconds, and the failures beside them: the
// order statistics a latency figure reports.
#pragma once

#include <string>
#include <vector>

class CTimes {
  public:
    void Add(double dSeconds) { m_Seconds.push_back(dSeconds); }
    void AddFailure(const std::string& sError);
    void Sort();
    // Of the sorted durations; 0 when there are none.
    double Percentile(double dFraction) const { return Percentile(m_Seconds, dFraction); }
    double Worst() const { return m_Seconds.empty() ? 0 : m_Seconds.back(); }
    size_t Count() const { return m_Seconds.size(); }
    unsigned Failures() const { return m_nFailures; }
    const std::string& FirstError() const { return m_sFirstError; }

    static double Percentile(const std::vector<double>& sorted, double dFraction);

  private:
    std::vector<double> m_Seconds;
    unsigned m_nFailures = 0;
    std::string m_sFirstError;
};
