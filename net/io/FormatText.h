// printf-style formatting into a string: every line the program prints and
// every text it builds from numbers is made here.
#pragma once

#include <cstdarg>
#include <string>

std::string FormatText(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The same for arguments already gathered, which it uses up.
std::string FormatArguments(const char* pszFormat, va_list args);
