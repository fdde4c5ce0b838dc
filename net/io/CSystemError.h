// What the system says about one of its error codes, the thread's last error
// of a failed call. Each backend has its own numbering and its own words.
#pragma once

#include <string>

#include "net/Platform.h"

class CSystemError {
  public:
    // The system's text for dwError, without a line break; empty when it has
    // none.
    static std::string Describe(DWORD dwError);
    // Whether dwError says that the process (or the system) has no descriptor
    // or handle left to give.
    static bool IsOutOfDescriptors(DWORD dwError);
};
