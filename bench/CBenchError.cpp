#include "bench/CBenchError.h"

#include <cstring>

#include "net/Platform.h"
#include "net/socket/CWSocketException.h"

CBenchError::CBenchError(const std::string& sMessage, bool bStall)
    : std::runtime_error(sMessage), m_bStall(bStall) {}

CBenchError CBenchError::FromSocket(const CWSocketException& e, const char* pszDoing) {
    // A timed-out receive or send reports would-block; a timed-out connect
    // reports that it is still in progress.
    if (e.m_nErrorCode == WSAEWOULDBLOCK || e.m_nErrorCode == EAGAIN ||
        e.m_nErrorCode == EINPROGRESS) {
        return CBenchError(std::string("stall while ") + pszDoing, true);
    }
    const char* pszReason =
        e.m_nErrorCode < 0 ? gai_strerror(e.m_nErrorCode) : std::strerror(e.m_nErrorCode);
    return CBenchError(std::string(pszDoing) + ": " + pszReason, false);
}
