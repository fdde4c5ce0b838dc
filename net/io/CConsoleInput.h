// A secret typed on standard input, such as a password: on a terminal (a
// console) the prompt goes to standard error and the typing is not shown;
// from a pipe or a file the line is read as it comes, without a prompt.
#pragma once

#include <string>

class CConsoleInput {
  public:
    // The longest line read; the rest of a longer one is left unread.
    static constexpr size_t MAX_LINE = 4096;

    static bool IsTerminal();
    // One line without its end (LF or CR LF). False when the input ends
    // before a byte of the line, or a read fails.
    static bool ReadHiddenLine(const char* pszPrompt, std::string& sLine);
};
