// The one way out of the program's lines: a standard stream of the C run
// time. Each line is written whole, with its end, by one call and flushed at
// once, so that lines of several threads interleave only whole and a reader
// sees each as soon as it is written.
//
// The owner's thread sets the output up; any thread may write lines.
#pragma once

#include <cstdio>
#include <string_view>

#include "net/CCriticalSection.h"

class CLineOutput {
  public:
    enum class EStream { StandardOutput, StandardError };

    explicit CLineOutput(EStream eStream = EStream::StandardOutput);
    CLineOutput(const CLineOutput&) = delete;
    CLineOutput& operator=(const CLineOutput&) = delete;

    // sLine without its end; the end is the stream's "\n", which a text-mode
    // stream (Windows') writes as CR LF.
    void WriteLine(std::string_view sLine);
    // A line formatted printf-style.
    void PrintLine(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

  private:
    CCriticalSection m_Lock;
    std::FILE* const m_pStream;
};
