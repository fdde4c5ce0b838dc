// A failed measurement: why, and whether the cause was a stall (no progress
// for the stall time-out) rather than an error or an early close.
#pragma once

#include <stdexcept>
#include <string>

class CWSocketException;

class CBenchError : public std::runtime_error {
  public:
    CBenchError(const std::string& sMessage, bool bStall);
    // What a socket exception means to a measurement; sDoing names the step.
    static CBenchError FromSocket(const CWSocketException& e, const char* pszDoing);

    bool m_bStall;
};
