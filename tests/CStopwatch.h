// Milliseconds since construction, for generous bounds on when something ended.
#pragma once

#include <chrono>

class CStopwatch {
  public:
    long long ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - m_Start)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
};
