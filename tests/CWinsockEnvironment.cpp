// Every test program brings the socket library up before its first test and
// releases it after the last, as the program's start-up and clean-up do.
#include <gtest/gtest.h>

#include "net/Platform.h"

namespace {

class CWinsockEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        WSADATA wsaData;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    }
    void TearDown() override { WSACleanup(); }
};

const testing::Environment* const g_pWinsock =
    testing::AddGlobalTestEnvironment(new CWinsockEnvironment);

}  // namespace
