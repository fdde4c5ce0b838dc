#include "net/io/CSystemError.h"

std::string CSystemError::Describe(DWORD dwError) {
    char szText[512];
    // No arguments are passed, so inserts such as %1 must stay unexpanded. A failed lookup gives
    // length 0 and so an empty string.
    DWORD dwLength = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, dwError, 0, szText, sizeof(szText), nullptr);
    // The system's texts end with a line break.
    while (dwLength > 0 && (szText[dwLength - 1] == '\n' || szText[dwLength - 1] == '\r')) {
        --dwLength;
    }
    return std::string(szText, dwLength);
}

bool CSystemError::IsOutOfDescriptors(DWORD dwError) {
    return dwError == ERROR_TOO_MANY_OPEN_FILES || dwError == WSAEMFILE;
}
