// The places of MaxClientsPerAddress: counted per address, an IPv4-mapped one
// as its IPv4 address, and given back when the slot that holds one goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "socks/rules/CClientAddressCounter.h"

namespace {

// An accepted connection's socket address, as the listener's record holds it.
sockaddr_in6 ClientAddress(const char* pszAddress) {
    sockaddr_in6 address{};
    auto* pIPv4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, pszAddress, &pIPv4->sin_addr) == 1) {
        pIPv4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, pszAddress, &address.sin6_addr), 1);
        address.sin6_family = AF_INET6;
    }
    address.sin6_port = htons(40000);
    return address;
}

bool Take(CClientAddressCounter& counter, const char* pszAddress, CClientAddressSlot& slot) {
    const sockaddr_in6 address = ClientAddress(pszAddress);
    return counter.Take(reinterpret_cast<const sockaddr*>(&address), sizeof address, slot);
}

TEST(ClientAddressCounter, RefusesAnAddressWithAllItsPlacesTakenUntilOneIsGivenBack) {
    CClientAddressCounter counter(2);
    CClientAddressSlot first;
    CClientAddressSlot second;
    ASSERT_TRUE(Take(counter, "127.0.0.1", first));
    ASSERT_TRUE(Take(counter, "::ffff:127.0.0.1", second));  // the same client
    CClientAddressSlot third;
    EXPECT_FALSE(Take(counter, "127.0.0.1", third));
    EXPECT_FALSE(Take(counter, "::ffff:127.0.0.1", third));
    CClientAddressSlot other;
    EXPECT_TRUE(Take(counter, "127.0.0.2", other));
    EXPECT_TRUE(Take(counter, "::1", other));  // the slot moved over gives its place back
    first = CClientAddressSlot();
    EXPECT_TRUE(Take(counter, "127.0.0.1", third));
    EXPECT_FALSE(Take(counter, "127.0.0.1", first));
    EXPECT_TRUE(Take(counter, "127.0.0.2", first));
}

TEST(ClientAddressCounter, AMovedSlotGivesItsPlaceBackOnce) {
    CClientAddressCounter counter(1);
    CClientAddressSlot slot;
    ASSERT_TRUE(Take(counter, "10.0.0.1", slot));
    {
        CClientAddressSlot moved(std::move(slot));
        CClientAddressSlot again;
        EXPECT_FALSE(Take(counter, "10.0.0.1", again));
    }
    slot = CClientAddressSlot();  // the moved-from slot holds nothing
    CClientAddressSlot one;
    CClientAddressSlot two;
    EXPECT_TRUE(Take(counter, "10.0.0.1", one));
    EXPECT_FALSE(Take(counter, "10.0.0.1", two));
}

TEST(ClientAddressCounter, NoLimitCountsNothing) {
    CClientAddressCounter counter(0);
    std::vector<CClientAddressSlot> slots(1000);
    for (CClientAddressSlot& slot : slots) {
        ASSERT_TRUE(Take(counter, "127.0.0.1", slot));
    }
}

// Places taken on one thread are given back on others, as workers free records.
TEST(ClientAddressCounter, PlacesGivenBackOnOtherThreadsAreTakenAgain) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    CClientAddressCounter counter(kThreads);
    std::atomic<int> nRefused = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kRounds; ++n) {
                CClientAddressSlot slot;
                if (!Take(counter, "192.0.2.7", slot)) {
                    ++nRefused;
                }
                std::thread([held = std::move(slot)] {}).join();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nRefused, 0);  // no thread ever holds more than one place
    std::vector<CClientAddressSlot> slots(kThreads);
    for (CClientAddressSlot& slot : slots) {
        EXPECT_TRUE(Take(counter, "192.0.2.7", slot));
    }
    CClientAddressSlot extra;
    EXPECT_FALSE(Take(counter, "192.0.2.7", extra));
}

}  // namespace
