// The one exception of the socket layer: a failed socket call or name
// resolution, with the platform's own error code.
#pragma once

#include <exception>

class CWSocketException : public std::exception {
  public:
    explicit CWSocketException(int nErrorCode);
    ~CWSocketException() override;

    // errno value of a socket call, or getaddrinfo's return code (negative).
    int m_nErrorCode;
};

// Throws a CWSocketException; a code of 0 stands for WSAGetLastError().
[[noreturn]] void ThrowSocketError(int nErrorCode);
