// Gathers what the client handling reports, for the tests to look at.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "socks/IVarnelError.h"

// Gathers what the client handling reports. A sink for the errors alone
// leaves out the line of each accepted client and the lines of each relay's
// begin and end, which every session reports.
class CTestErrorSink : public IVarnelError {
  public:
    explicit CTestErrorSink(bool bConnectionLines = true) : m_bConnectionLines(bConnectionLines) {}

    void OnError(const std::string& message) override {
        if (!m_bConnectionLines && IsConnectionLine(message)) {
            return;
        }
        std::lock_guard lock(m_Mutex);
        m_Messages.push_back(message);
    }
    void SetConnectionLines(bool bOn) { m_bConnectionLines = bOn; }
    std::vector<std::string> Messages() {
        std::lock_guard lock(m_Mutex);
        return m_Messages;
    }

  private:
    static bool IsConnectionLine(const std::string& message) {
        for (const char* pszStart :
             {"Accepting client connection from ", "Begining SOCKS", "Ending SOCKS"}) {
            if (message.rfind(pszStart, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::atomic<bool> m_bConnectionLines;
    std::mutex m_Mutex;
    std::vector<std::string> m_Messages;
};
