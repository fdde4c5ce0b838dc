// The console's echo off while the line is typed; the line end that it
// then does not show is written after it.
#include "net/io/CConsoleInput.h"

#include <cstdio>

#include "net/Platform.h"

namespace {

HANDLE Input() {
    return GetStdHandle(STD_INPUT_HANDLE);
}

class CEchoOff {
  public:
    CEchoOff() {
        if (GetConsoleMode(Input(), &m_dwSaved)) {
            m_bChanged =
                SetConsoleMode(Input(), m_dwSaved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        }
    }
    ~CEchoOff() {
        if (m_bChanged) {
            SetConsoleMode(Input(), m_dwSaved);
        }
    }
    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

  private:
    DWORD m_dwSaved = 0;
    BOOL m_bChanged = FALSE;
};

bool ReadLine(std::string& sLine) {
    sLine.clear();
    bool bAny = false;
    char c = 0;
    while (sLine.size() < CConsoleInput::MAX_LINE) {
        DWORD dwRead = 0;
        if (!ReadFile(Input(), &c, 1, &dwRead, nullptr)) {
            // A pipe whose writer has closed ends so.
            if (GetLastError() == ERROR_BROKEN_PIPE) {
                break;
            }
            return false;
        }
        if (dwRead == 0 || c == '\n') {
            bAny = bAny || dwRead == 1;
            break;
        }
        bAny = true;
        sLine += c;
    }
    if (!sLine.empty() && sLine.back() == '\r') {
        sLine.pop_back();
    }
    return bAny;
}

}  // namespace

bool CConsoleInput::IsTerminal() {
    DWORD dwMode = 0;
    return GetConsoleMode(Input(), &dwMode) != FALSE;
}

bool CConsoleInput::ReadHiddenLine(const char* pszPrompt, std::string& sLine) {
    if (!IsTerminal()) {
        return ReadLine(sLine);
    }
    bool bRead = false;
    {
        // Off before the prompt, so that nothing typed after it shows.
        const CEchoOff echoOff;
        std::fputs(pszPrompt, stderr);
        std::fflush(stderr);
        bRead = ReadLine(sLine);
    }
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return bRead;
}
