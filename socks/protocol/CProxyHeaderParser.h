// The pure half of reading a PROXY protocol header, as the timed reads use
// the message parsers: it looks at the nCount bytes gathered so far from the
// start of a connection, fills the record, and says whether the header is
// complete (and how long), malformed, or needs more bytes. It never looks
// past the header's end. Bytes that cannot begin either form, a SOCKS
// greeting among them, are malformed at once.
#pragma once

#include "net/Platform.h"
#include "socks/protocol/CParseResult.h"
#include "socks/protocol/CProxyHeader.h"

class CProxyHeaderParser {
  public:
    static CParseResult Parse(CProxyHeader& header, const BYTE* p, int nCount);
};
