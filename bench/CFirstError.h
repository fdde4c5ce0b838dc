// The first failure among the threads of one measurement, and how many
// failures there were in all.
#pragma once

#include <mutex>
#include <optional>

#include "bench/CBenchError.h"
#include "bench/CResult.h"

class CFirstError {
  public:
    void Record(const CBenchError& error);
    void ApplyTo(CResult& result);
    // Throws the first failure again, if there was one.
    void ThrowFirst();
    unsigned Count();

  private:
    std::mutex m_Lock;
    std::optional<CBenchError> m_Error;
    unsigned m_nCount = 0;
};
