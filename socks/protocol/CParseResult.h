// What a message parser says about the bytes gathered so far.
#pragma once

class CParseResult {
  public:
    enum EState { NEED_MORE, COMPLETE, MALFORMED };

    static constexpr CParseResult NeedMore() { return {NEED_MORE, 0}; }
    static constexpr CParseResult Complete(int nConsumed) { return {COMPLETE, nConsumed}; }
    static constexpr CParseResult Malformed() { return {MALFORMED, 0}; }

    EState m_State;
    int m_nConsumed;  // the message's length when COMPLETE, else 0
};
