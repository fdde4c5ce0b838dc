// The count of failed logins per client address, at given times.
#include <gtest/gtest.h>

#include "socks/login/CLoginFailures.h"

namespace {

CIPAddress Address(const char* pszText) {
    CIPAddress address;
    address.Parse(pszText);
    return address;
}

constexpr ULONGLONG START = 1000000;

TEST(LoginFailuresTest, TheFifthFailureWithinAMinuteLocksOutForAMinute) {
    CLoginFailures failures;
    const CIPAddress client = Address("192.0.2.1");
    // Four failures, 0 to 30 seconds after START, stay below the limit: neither the call nor the
    // state after it reports a lock-out.
    for (ULONGLONG i = 0; i < 4; ++i) {
        EXPECT_FALSE(failures.Fail(client, START + i * 10000));
        EXPECT_FALSE(failures.IsLockedOut(client, START + i * 10000));
    }
    // The last millisecond of the minute that the first failure opened, so all five count
    // together. Fail returns true for the one failure that starts the lock-out.
    const ULONGLONG ullLocked = START + 59999;
    EXPECT_TRUE(failures.Fail(client, ullLocked));
    EXPECT_TRUE(failures.IsLockedOut(client, ullLocked));
    EXPECT_FALSE(failures.IsLockedOut(Address("192.0.2.2"), ullLocked));
    // A verification that began before the lock-out ends in it: no new line.
    EXPECT_FALSE(failures.Fail(client, ullLocked + 1));
    // The lock-out runs from the fifth failure, and its end is exclusive: still on at LOCK_MS - 1,
    // over at LOCK_MS.
    EXPECT_TRUE(failures.IsLockedOut(client, ullLocked + CLoginFailures::LOCK_MS - 1));
    EXPECT_FALSE(failures.IsLockedOut(client, ullLocked + CLoginFailures::LOCK_MS));
    // Counted afresh.
    EXPECT_FALSE(failures.Fail(client, ullLocked + CLoginFailures::LOCK_MS));
}

TEST(LoginFailuresTest, FailuresSpreadOverMoreThanAMinuteDoNotLockOut) {
    CLoginFailures failures;
    const CIPAddress client = Address("2001:db8::1");
    for (ULONGLONG i = 0; i < 4; ++i) {
        EXPECT_FALSE(failures.Fail(client, START + i * 1000));
    }
    // Exactly WINDOW_MS after the first failure the two no longer count together, so this fifth
    // one locks nobody out.
    EXPECT_FALSE(failures.Fail(client, START + CLoginFailures::WINDOW_MS));
    EXPECT_FALSE(failures.IsLockedOut(client, START + CLoginFailures::WINDOW_MS));
}

TEST(LoginFailuresTest, AMappedAddressCountsAsItsIPv4Address) {
    CLoginFailures failures;
    CIPAddress mapped = Address("::ffff:192.0.2.1");
    mapped.Unmap();
    for (int i = 0; i < 4; ++i) {
        failures.Fail(Address("192.0.2.1"), START);
    }
    EXPECT_TRUE(failures.Fail(mapped, START));
}

}  // namespace
