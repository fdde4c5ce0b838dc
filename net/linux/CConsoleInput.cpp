// The terminal's echo off while the line is typed; ECHONL still shows the
// line end, so that what follows starts on a line of its own.
#include "net/io/CConsoleInput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

class CEchoOff {
  public:
    CEchoOff() {
        if (tcgetattr(STDIN_FILENO, &m_Saved) != 0) {
            return;
        }
        termios hidden = m_Saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        m_bChanged = tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
    }
    ~CEchoOff() {
        if (m_bChanged) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_Saved);
        }
    }
    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

  private:
    termios m_Saved{};
    bool m_bChanged = false;
};

bool ReadLine(std::string& sLine) {
    sLine.clear();
    bool bAny = false;
    char c = 0;
    while (sLine.size() < CConsoleInput::MAX_LINE) {
        const ssize_t nRead = ::read(STDIN_FILENO, &c, 1);
        if (nRead < 0) {
            return false;
        }
        if (nRead == 0 || c == '\n') {
            bAny = bAny || nRead == 1;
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
    return isatty(STDIN_FILENO) == 1;
}

bool CConsoleInput::ReadHiddenLine(const char* pszPrompt, std::string& sLine) {
    if (!IsTerminal()) {
        return ReadLine(sLine);
    }
    // Off before the prompt, so that nothing typed after it shows.
    const CEchoOff echoOff;
    std::fputs(pszPrompt, stderr);
    std::fflush(stderr);
    return ReadLine(sLine);
}
