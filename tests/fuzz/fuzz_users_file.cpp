// The users file's reader over any text.
#include <string>
#include <string_view>

#include "socks/login/CUserStore.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

// The first nLines lines of sText, each with its line end.
std::string_view FirstLines(std::string_view sText, int nLines) {
    size_t nEnd = 0;
    for (int i = 0; i < nLines && nEnd < sText.size(); ++i) {
        const size_t nBreak = sText.find('\n', nEnd);
        nEnd = nBreak == std::string_view::npos ? sText.size() : nBreak + 1;
    }
    return sText.substr(0, nEnd);
}

int LineCount(std::string_view sText) {
    int nLines = 0;
    for (size_t nAt = 0; nAt < sText.size(); ++nLines) {
        const size_t nBreak = sText.find('\n', nAt);
        nAt = nBreak == std::string_view::npos ? sText.size() : nBreak + 1;
    }
    return nLines;
}

// A hash read, written out and read again is the same hash.
void CheckHash(std::string_view sLine) {
    const size_t nColon = sLine.find(':');
    if (nColon == std::string_view::npos) {
        return;
    }
    CPasswordHash hash;
    std::string sWhy;
    if (!hash.Parse(sLine.substr(nColon + 1), sWhy)) {
        FUZZ_CHECK(!sWhy.empty() && sWhy.find('\n') == std::string::npos);
        return;
    }
    CPasswordHash again;
    FUZZ_CHECK(again.Parse(hash.GetText(), sWhy));
    FUZZ_CHECK(again.GetText() == hash.GetText());
}

}  // namespace

// A file read whole holds no more users than lines; one refused names a
// line of it, and the lines before that one read on their own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string_view sText(reinterpret_cast<const char*>(pData), nSize);
    CUserStore users;
    int nLine = 0;
    std::string sWhy;
    const int nLines = LineCount(sText);
    if (users.Parse(sText, nLine, sWhy)) {
        FUZZ_CHECK(users.GetCount() <= static_cast<size_t>(nLines));
        return 0;
    }
    FUZZ_CHECK(nLine >= 1 && nLine <= nLines);
    FUZZ_CHECK(!sWhy.empty() && sWhy.find('\n') == std::string::npos);
    CUserStore before;
    int nBeforeLine = 0;
    std::string sBeforeWhy;
    FUZZ_CHECK(before.Parse(FirstLines(sText, nLine - 1), nBeforeLine, sBeforeWhy));
    const std::string_view sBad =
        FirstLines(sText, nLine).substr(FirstLines(sText, nLine - 1).size());
    CheckHash(sBad.substr(0, sBad.find('#')));
    return 0;
}
