// Gathers what the client handling reports, for the tests to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "socks/IVarnelError.h"

// Gathers what the client handling reports.
class CTestErrorSink : public IVarnelError {
  public:
    void OnError(const std::string& message) override {
        std::lock_guard lock(m_Mutex);
        m_Messages.push_back(message);
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(m_Mutex);
        return m_Messages;
    }

  private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Messages;
};
