// The last error is errno here, beside the few Win32 codes the layer sets itself.
#include "net/io/CSystemError.h"

#include <cstring>

std::string CSystemError::Describe(DWORD dwError) {
    // The layer's own code for an allocation that failed; as errno it would
    // be ENOEXEC, which nothing here can raise.
    if (dwError == ERROR_NOT_ENOUGH_MEMORY) {
        return std::strerror(ENOMEM);
    }
    return std::strerror(static_cast<int>(dwError));
}

bool CSystemError::IsOutOfDescriptors(DWORD dwError) {
    return dwError == EMFILE || dwError == ENFILE;
}
