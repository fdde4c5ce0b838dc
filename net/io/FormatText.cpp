#include "net/io/FormatText.h"

#include <cstdio>

std::string FormatText(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string sText = FormatArguments(pszFormat, args);
    va_end(args);
    return sText;
}

// Every connection formats several texts; nearly all fit the small buffer,
// so that each is formatted once instead of measured first.
std::string FormatArguments(const char* pszFormat, va_list args) {
    char szSmall[256];
    va_list copy;
    va_copy(copy, args);
    const int nLength = std::vsnprintf(szSmall, sizeof szSmall, pszFormat, copy);
    va_end(copy);
    if (nLength <= 0) {
        return {};
    }
    if (static_cast<size_t>(nLength) < sizeof szSmall) {
        return std::string(szSmall, static_cast<size_t>(nLength));
    }
    std::string sText(static_cast<size_t>(nLength) + 1, '\0');
    std::vsnprintf(sText.data(), sText.size(), pszFormat, args);
    sText.resize(static_cast<size_t>(nLength));
    return sText;
}
