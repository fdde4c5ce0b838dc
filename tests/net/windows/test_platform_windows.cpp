// The platform layer where Windows shows through: its handles have no small
// limit, and its codes for running out of them.
#include <gtest/gtest.h>

#include "net/Platform.h"
#include "net/io/CSystemError.h"

namespace {

TEST(HandleLimit, IsNoneOnWindows) {
    EXPECT_EQ(GetProcessHandleLimit(), INFINITE);
}

TEST(CpuCount, IsTheProcessAffinityMasks) {
    DWORD_PTR nProcess = 0;
    DWORD_PTR nSystem = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &nProcess, &nSystem));
    DWORD dwBits = 0;
    for (; nProcess != 0; nProcess >>= 1) {
        dwBits += static_cast<DWORD>(nProcess & 1);
    }
    EXPECT_EQ(GetProcessCpuCount(), dwBits);
    EXPECT_GE(GetProcessCpuCount(), 1u);
    EXPECT_LE(GetProcessCpuCount(), 64u);
}

TEST(SystemError, KnowsWindowsCodesForNoHandleLeft) {
    for (const DWORD dwError : {DWORD{ERROR_TOO_MANY_OPEN_FILES}, DWORD{WSAEMFILE}}) {
        SCOPED_TRACE(dwError);
        EXPECT_TRUE(CSystemError::IsOutOfDescriptors(dwError));
        EXPECT_FALSE(CSystemError::Describe(dwError).empty());
    }
}

}  // namespace
