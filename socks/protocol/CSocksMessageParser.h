// The pure halves of the timed reads: each looks at the nCount bytes gathered
// so far from the start of a message, fills the record with what it finds,
// and says whether the message is complete (and how long it is), malformed,
// or needs more bytes. Bytes after the message's end are not looked at.
#pragma once

#include "net/Platform.h"
#include "socks/protocol/CParseResult.h"
#include "socks/protocol/CSocks5RequestDetails.h"
#include "socks/protocol/CSocksConnectionRequest.h"
#include "socks/protocol/CSocksCredentials.h"

class CSocksMessageParser {
  public:
    // A first byte that is neither version keeps needing more: only the
    // read's time-out ends such a message.
    static CParseResult ParseConnectionRequest(CSocksConnectionRequest& request, const BYTE* p,
                                               int nCount);
    // A SOCKS 4 request whose DSTIP is 0.0.0.x with x not 0 names its
    // destination by a host name after the user id.
    static bool IsSocks4aAddress(const CSocksConnectionRequest& request);
    // That host name, the bytes after the user id up to its own zero byte; a
    // name longer than MAX_DOMAIN_NAME_LENGTH is malformed.
    static CParseResult ParseSocks4aHostName(CSocksConnectionRequest& request, const BYTE* p,
                                             int nCount);
    static CParseResult ParseUserAuthentication(CSocksCredentials& credentials, const BYTE* p,
                                                int nCount);
    static CParseResult ParseRequestDetails(CSocks5RequestDetails& details, const BYTE* p,
                                            int nCount);
};
