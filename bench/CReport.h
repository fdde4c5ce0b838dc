// Writes each result as it comes: its JSON line to standard output, its
// summary line to standard error, each line in one write and flushed.
#pragma once

#include <string>

#include "bench/CResult.h"

class CReport {
  public:
    explicit CReport(std::string sLabel);

    void Print(const CResult& result);
    // A line of progress or a note, to standard error.
    void Note(const std::string& sText) const;
    bool AllOk() const { return m_bAllOk; }

  private:
    std::string m_sLabel;
    bool m_bAllOk = true;
};
