// The console lines of a BIND, whichever driver serves it: each reports one
// line about the session's client and the peer it expects; a refusal is
// counted in the session's record too.
#pragma once

#include <string>

#include "net/Platform.h"

class CSocksSession;

// The listening socket opened, a stranger turned away or the peer taken.
void ReportBindLine(CSocksSession& session, const char* pszEvent, const sockaddr_in6& address);
void ReportBindZeroByte(CSocksSession& session);
void ReportBindRefusal(CSocksSession& session);
void ReportBindOpenFailure(CSocksSession& session, int nError);
void ReportBindTimeout(CSocksSession& session);
void ReportBindWatchFailure(CSocksSession& session, unsigned nError);
// The peer taken, as the relay lines name the remote end.
void SetBindPeer(CSocksSession& session, const sockaddr_in6& address);
