#include "net/socket/CWSocketException.h"

#include "net/Platform.h"

CWSocketException::CWSocketException(int nErrorCode) : m_nErrorCode(nErrorCode) {}

CWSocketException::~CWSocketException() = default;

void ThrowSocketError(int nErrorCode) {
    if (nErrorCode == 0) {
        nErrorCode = WSAGetLastError();
    }
    throw CWSocketException(nErrorCode);
}
