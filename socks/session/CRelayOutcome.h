// How one relay ended, for whoever ends its connection: why, the bytes taken
// from each side to hand on, and how long it ran.
#pragma once

#include "net/Platform.h"

struct CRelayOutcome {
    enum class EEnd {
        ClientClosed,      // the client's close ended it
        RemoteClosed,      // the remote side's close ended it
        IdleTimeout,       // nothing moved either way for the idle time-out
        HalfCloseTimeout,  // the other side did not close in time after a half-close
        WriteTimeout,      // a side took nothing of a waiting piece for the write time-out
        Error,             // a socket failed
        Stop,              // the server stops
    };

    EEnd m_eEnd = EEnd::Error;
    ULONGLONG m_ullSent = 0;      // client to remote
    ULONGLONG m_ullReceived = 0;  // remote to client
    ULONGLONG m_ullDurationMs = 0;
};
