// What every fuzz target checks beyond the sanitizers: a broken invariant
// names itself on one line and aborts, which the fuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "net/Platform.h"
#include "socks/protocol/CParseResult.h"

#define FUZZ_CHECK(condition) ((condition) ? void(0) : FuzzFailure(#condition, __FILE__, __LINE__))

[[noreturn]] inline void FuzzFailure(const char* pszCondition, const char* pszFile, int nLine) {
    std::fprintf(stderr, "Invariant broken at %s:%d: %s\n", pszFile, nLine, pszCondition);
    std::abort();
}

inline bool SameResult(const CParseResult& left, const CParseResult& right) {
    return left.m_State == right.m_State && left.m_nConsumed == right.m_nConsumed;
}

// What holds for every message parser, given the result and the record of one
// look at all nCount bytes into a copy of start:
// - a complete message lies within the bytes, anything else consumes nothing;
// - gathering the bytes one at a time into the same record, as a timed read
//   does over many receives, stops where the message ends, with the same
//   outcome and the same record;
// - the parser never looks past the message's end, so the surplus is kept as
//   it came: other bytes after the message give the same result and record.
template <typename Record, typename Parse, typename Same>
void CheckFraming(const BYTE* p, int nCount, Parse parse, Same same, const Record& start,
                  const CParseResult& whole, const Record& wholeRecord) {
    if (whole.m_State == CParseResult::COMPLETE) {
        FUZZ_CHECK(whole.m_nConsumed > 0 && whole.m_nConsumed <= nCount);
    } else {
        FUZZ_CHECK(whole.m_nConsumed == 0);
    }

    Record gathered = start;
    CParseResult result = CParseResult::NeedMore();
    int nGathered = 0;
    while (result.m_State == CParseResult::NEED_MORE && nGathered < nCount) {
        result = parse(gathered, p, ++nGathered);
    }
    FUZZ_CHECK(SameResult(result, whole));
    FUZZ_CHECK(same(gathered, wholeRecord));
    if (whole.m_State != CParseResult::COMPLETE) {
        return;
    }
    FUZZ_CHECK(nGathered == whole.m_nConsumed);

    std::vector<BYTE> other(p, p + nCount);
    for (int i = whole.m_nConsumed; i < nCount; ++i) {
        other[i] = static_cast<BYTE>(~other[i]);
    }
    Record otherRecord = start;
    FUZZ_CHECK(SameResult(parse(otherRecord, other.data(), nCount), whole));
    FUZZ_CHECK(same(otherRecord, wholeRecord));
}
