#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/wait_slot.h"
#include "test_support.h"

namespace {

TEST(WaitSlot, TheLockExcludesOtherThreads) {
    HostLockSlot lock{};
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; i++) {
                host_slot_lock(&lock);
                counter++;
                host_slot_unlock(&lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 200000u);
    EXPECT_EQ(lock.word[0], 0u);
}

// Every sleeper wakes long before its time-out, and none misses a wake that came between its
// test and its sleep.
TEST(WaitSlot, AWakeReachesEverySleeper) {
    HostLockSlot lock{};
    HostCondSlot cond{};
    bool go = false;
    std::atomic<int> sleeping{0}, done{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; t++)
        waiters.emplace_back([&] {
            host_slot_lock(&lock);
            while (!go) {
                sleeping++;
                host_slot_wait(&cond, &lock, TEST_LONG_WAIT_MS);
            }
            host_slot_unlock(&lock);
            done++;
        });
    ASSERT_SOON(sleeping.load() >= 4);
    host_slot_lock(&lock);  // every waiter that counted itself now sleeps, or is about to
    go = true;
    host_slot_unlock(&lock);
    host_slot_wake_all(&cond);
    ASSERT_SOON(done.load() == 4);
    for (auto& t : waiters) t.join();
}

TEST(WaitSlot, AWaitWithoutAWakeEndsAtItsTimeOut) {
    HostLockSlot lock{};
    HostCondSlot cond{};
    host_slot_lock(&lock);
    host_slot_wait(&cond, &lock, 1);
    host_slot_unlock(&lock);  // the lock was taken again
    EXPECT_EQ(lock.word[0], 0u);
}

} // namespace
