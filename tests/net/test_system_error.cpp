// The system's words for its error codes.
#include "net/io/CSystemError.h"

#include <gtest/gtest.h>

#include "net/Platform.h"

namespace {

TEST(SystemError, DescribesACodeInOneLine) {
    // Two general system codes and a socket code, which have to be described alike.
    const DWORD codes[] = {ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER,
                           static_cast<DWORD>(WSAECONNREFUSED)};
    for (const DWORD dwError : codes) {
        SCOPED_TRACE(dwError);
        const std::string sText = CSystemError::Describe(dwError);
        EXPECT_FALSE(sText.empty());
        // Windows ends its own message texts with a line break, so the text must come back without
        // it.
        EXPECT_EQ(sText.find_first_of("\r\n"), std::string::npos);
    }
}

// Success, a lack of memory and a reset connection must not be taken for a lack of descriptors.
TEST(SystemError, MemoryAndConnectionsAreNoShortageOfDescriptors) {
    EXPECT_FALSE(CSystemError::IsOutOfDescriptors(ERROR_SUCCESS));
    EXPECT_FALSE(CSystemError::IsOutOfDescriptors(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(CSystemError::IsOutOfDescriptors(static_cast<DWORD>(WSAECONNRESET)));
}

}  // namespace
