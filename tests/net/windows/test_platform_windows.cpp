// The platform layer where Windows shows through: its handles have no small
// limit, and its codes for running out of them.
#include <gtest/gtest.h>

#include "net/CSystemError.h"
#include "net/Platform.h"

namespace {

TEST(HandleLimit, IsNoneOnWindows) {
    EXPECT_EQ(GetProcessHandleLimit(), INFINITE);
}

TEST(SystemError, KnowsWindowsCodesForNoHandleLeft) {
    for (const DWORD dwError : {DWORD{ERROR_TOO_MANY_OPEN_FILES}, DWORD{WSAEMFILE}}) {
        SCOPED_TRACE(dwError);
        EXPECT_TRUE(CSystemError::IsOutOfDescriptors(dwError));
        EXPECT_FALSE(CSystemError::Describe(dwError).empty());
    }
}

}  // namespace
