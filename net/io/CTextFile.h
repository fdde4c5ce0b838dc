// Reading a whole file of configuration text, as the system reads files.
#pragma once

#include <string>

#include "net/Platform.h"

class CTextFile {
  public:
    // The file's bytes into sText. On failure returns false with the
    // system's error code as the last error, and sText empty.
    static bool Read(const std::string& sPath, std::string& sText);
    // Whether a failed Read found no file at the path (as opposed to one that
    // could not be read).
    static bool IsMissingFile(DWORD dwError);
};
