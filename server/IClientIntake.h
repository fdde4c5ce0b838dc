// The listener's admission of a client, for the event threads that accept
// connections themselves: any thread may call it.
#pragma once

#include <algorithm>
#include <memory>

#include "net/Platform.h"

class CSocksClientConnection;

class IClientIntake {
  public:
    virtual ~IClientIntake() = default;

    // The connection accepted as hAccepted (non-blocking) from pAddress,
    // admitted as the listener admits those it accepts; nullptr when it was
    // turned away, which its lines have said, and the socket closed.
    virtual std::unique_ptr<CSocksClientConnection> Admit(SOCKET hAccepted,
                                                          const sockaddr* pAddress,
                                                          int nLength) = 0;
    // An accept that failed with nError, as the listener says it.
    virtual void ReportAcceptFailure(int nError) = 0;

    // While accepts fail the accepting thread pauses between tries, the
    // pause doubling with each failure in a row: without a pause it would
    // spin and flood the console.
    static constexpr DWORD ACCEPT_RETRY_FIRST_MS = 10;
    static constexpr DWORD ACCEPT_RETRY_MAX_MS = 1000;
    // The pause after one of dwDelay (0: the first failure).
    static DWORD NextAcceptRetryDelay(DWORD dwDelay) {
        return dwDelay == 0 ? ACCEPT_RETRY_FIRST_MS : std::min(2 * dwDelay, ACCEPT_RETRY_MAX_MS);
    }
};
