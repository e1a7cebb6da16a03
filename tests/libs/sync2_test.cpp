/*
 * Exercises the mutex, condition, semaphore and queue handlers of cellSync2, alone and between
 * host threads. A guest record only refers to a host object, so initialising comes first, and the
 * record is checked on later calls. The cases take their records from one fixed array and use one
 * index per purpose, which keeps the host tables from filling up. Time-outs are in microseconds,
 * and what 0 means differs: a mutex lock gives up at once, while a condition, semaphore or queue
 * waits without limit.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "kernel/kernel_test_support.h"
#include "libs/cellSync2.h"
#include "libs/hle_call.h"

namespace {

constexpr uint64_t kTwoMs = 2000;

// Records at fixed addresses: each case uses its own, so that initialising them again in a
// repeated run reuses their host entries and the tables never fill.
constexpr uint32_t kRecordStride = 128;
// The array is allocated on the first call and keeps its address for the whole run, so
// test_guest_memory() has to come before that call. The index must stay below SYNC2_OBJECTS.
uint32_t record(uint32_t i) {
    static uint32_t base = test_scratch(SYNC2_OBJECTS * kRecordStride);
    return base + i * kRecordStride;
}
// Indices into the record array. Two cases that share an index, as with R_COND, must each
// initialise the record before they rely on it.
enum Records : uint32_t { R_MUTEX, R_MUTEX_B, R_COND, R_SEM, R_SEM_B, R_QUEUE, R_QUEUE_B, R_STALE };

uint32_t init_mutex(uint32_t m) {
    uint32_t attribute = test_scratch(8);
    EXPECT_EQ(call(cellSync2MutexAttributeInitialize, attribute), 0u);
    EXPECT_EQ(call(cellSync2MutexInit, m, attribute), 0u);
    return m;
}

// The holder may lock again, and each lock needs its own unlock. Here the main thread holds the
// mutex twice, so another thread can enter only after the second unlock.
TEST(Sync2, MutexIsOwnedPerThreadAndRecursive) {
    test_guest_memory();
    uint32_t m = init_mutex(record(R_MUTEX));
    EXPECT_EQ(call(cellSync2MutexLock, m, SYNC2_WAIT_FOREVER), 0u);
    EXPECT_EQ(call(cellSync2MutexTryLock, m), 0u); // again, by its holder
    std::thread other([m] {
        // A lock that runs out of time answers busy, the same as a failed try, and not
        // SYNC2_ETIMEDOUT as the other objects do.
        EXPECT_EQ(call(cellSync2MutexLock, m, 0), SYNC2_EBUSY);
        EXPECT_EQ(call(cellSync2MutexTryLock, m), SYNC2_EBUSY);
        EXPECT_EQ(call(cellSync2MutexLock, m, kTwoMs), SYNC2_EBUSY);
        EXPECT_EQ(call(cellSync2MutexUnlock, m), SYNC2_EPERM);
    });
    other.join();
    EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        EXPECT_EQ(call(cellSync2MutexLock, m, SYNC2_WAIT_FOREVER), 0u);
        entered = true;
        EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    });
    // One of the two holds is gone and one is left, so the waiter cannot have entered however the
    // threads are scheduled.
    EXPECT_FALSE(entered.load()); // still held once
    EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    waiter.join();
    EXPECT_TRUE(entered.load());
    // The waiter has locked and unlocked by now, so nobody owns the mutex and an unlock is
    // refused.
    EXPECT_EQ(call(cellSync2MutexUnlock, m), SYNC2_EPERM);
}

TEST(Sync2, EveryObjectChecksItsRecord) {
    test_guest_memory();
    uint32_t never = test_scratch(128), stale = record(R_STALE);
    // These handlers take the record as their first argument, so one loop covers them: address 0
    // is a null error, and memory that was never initialised is a missing initialisation.
    for (HleHandler h : {cellSync2MutexTryLock, cellSync2MutexUnlock, cellSync2CondSignal,
                         cellSync2CondSignalAll, cellSync2SemaphoreRelease}) {
        EXPECT_EQ(call(h, 0), SYNC2_ENULL);
        EXPECT_EQ(call(h, never), SYNC2_ENOTINIT);
    }
    EXPECT_EQ(call(cellSync2CondInit, record(R_COND), 0), SYNC2_ENULL);
    EXPECT_EQ(call(cellSync2QueueTryPush, never, test_scratch(16)), SYNC2_ENOTINIT);
    // Both arguments are bad here. The null error wins, so the output pointer is checked before
    // the record.
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, never, 0), SYNC2_ENULL);
    // A record initialised again, or overwritten, reaches no host object of its old life.
    init_mutex(stale);
    uint8_t old[SYNC2_MUTEX_BYTES];
    std::memcpy(old, vm_base + stale, sizeof old);
    init_mutex(stale);
    uint8_t now[SYNC2_MUTEX_BYTES];
    std::memcpy(now, vm_base + stale, sizeof now);
    // Puts back the bytes of the first initialisation. They name a host object that the second one
    // replaced, so the call must refuse them.
    std::memcpy(vm_base + stale, old, sizeof old);
    EXPECT_EQ(call(cellSync2MutexTryLock, stale), SYNC2_ENOTINIT);
    // With the current bytes back in place the mutex works again, so the refused call did not harm
    // the host object.
    std::memcpy(vm_base + stale, now, sizeof now);
    EXPECT_EQ(call(cellSync2MutexTryLock, stale), 0u);
    EXPECT_EQ(call(cellSync2MutexUnlock, stale), 0u);
    std::memset(vm_base + stale + SYNC2_MUTEX_TAG_AT, 0x77, 4);
    EXPECT_EQ(call(cellSync2MutexTryLock, stale), SYNC2_ENOTINIT);
}

TEST(Sync2, AFullTableAnswersAnError) {
    test_guest_memory();
    // Every mutex record of these cases is one of the table's entries: they keep theirs.
    for (uint32_t i = 0; i < SYNC2_OBJECTS; i++)
        ASSERT_EQ(call(cellSync2MutexInit, record(i), 0), 0u) << i;
    // A new address needs a new entry and there is none left. The next line succeeds in the same
    // full table, because that record already owns an entry.
    EXPECT_EQ(call(cellSync2MutexInit, test_scratch(SYNC2_MUTEX_BYTES), 0), SYNC2_ENOMEM);
    EXPECT_EQ(call(cellSync2MutexInit, record(R_MUTEX_B), 0), 0u);
}

TEST(Sync2, ConditionReleasesTheMutexWhileItSleeps) {
    test_guest_memory();
    uint32_t m = init_mutex(record(R_MUTEX_B)), c = record(R_COND);
    uint32_t attribute = test_scratch(8);
    EXPECT_EQ(call(cellSync2CondAttributeInitialize, attribute), 0u);
    ASSERT_EQ(call(cellSync2CondInit, c, m), 0u);
    // Starts at 1 so that a 0 can only have come from the wait itself.
    std::atomic<uint64_t> woke{1};
    std::atomic<bool> holding{false};
    std::thread sleeper([&] {
        call(cellSync2MutexLock, m, SYNC2_WAIT_FOREVER);
        call(cellSync2MutexLock, m, SYNC2_WAIT_FOREVER); // held twice: released whole
        holding = true;
        woke = call(cellSync2CondWait, c, 0);
        EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
        EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    });
    ASSERT_SOON(holding.load());
    // The sleeper holds the mutex twice, so this try succeeds only once its wait has given up both
    // holds. Signalling before that point could be lost and leave the sleeper waiting for ever.
    ASSERT_SOON(call(cellSync2MutexTryLock, m) == 0); // only once it sleeps
    EXPECT_EQ(call(cellSync2CondSignal, c), 0u);
    // The woken thread must take the mutex back before its wait returns, so it stays blocked until
    // this unlock. Its own two unlocks then show that both holds were restored.
    EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    sleeper.join();
    EXPECT_EQ(woke.load(), 0u);
    // A wait that times out holds the mutex again; one by a thread without it is refused.
    EXPECT_EQ(call(cellSync2CondWait, c, 0), SYNC2_EPERM);
    call(cellSync2MutexLock, m, SYNC2_WAIT_FOREVER);
    EXPECT_EQ(call(cellSync2CondWait, c, kTwoMs), SYNC2_ETIMEDOUT);
    // One unlock succeeds and the next is refused: after the time-out the mutex was held exactly
    // once, as before the wait.
    EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    EXPECT_EQ(call(cellSync2MutexUnlock, m), SYNC2_EPERM);
}

TEST(Sync2, SemaphoreCountsAndReportsItsCurrentCount) {
    test_guest_memory();
    uint32_t s = record(R_SEM), attribute = test_scratch(8), out = test_scratch(4);
    EXPECT_EQ(call(cellSync2SemaphoreAttributeInitialize, attribute), 0u);
    put_be32(attribute + 4, 0x03000000); // host order: a maximum of 3
    // A starting count of 4 is above the maximum of 3, so nothing is created and the record can be
    // initialised again on the next line.
    EXPECT_EQ(call(cellSync2SemaphoreInit, s, 4, attribute), SYNC2_ESTAT);
    ASSERT_EQ(call(cellSync2SemaphoreInit, s, 2, attribute), 0u);
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, s, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    // Acquiring zero counts succeeds and takes nothing; the next line still finds both.
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 0, 0), 0u);
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 2, 0), 0u);
    EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), SYNC2_EBUSY);
    EXPECT_EQ(call(cellSync2SemaphoreRelease, s, 5), 0u); // stops at the maximum
    call(cellSync2SemaphoreGetValue, s, out);
    EXPECT_EQ(be32_at(out), 3u);
    // A wait of four counts keeps the three it took before its time-out.
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 4, kTwoMs), SYNC2_ETIMEDOUT);
    call(cellSync2SemaphoreGetValue, s, out);
    EXPECT_EQ(be32_at(out), 0u);
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 1, 1), SYNC2_ETIMEDOUT); // 1 µs: a 1 ms wait
}

// The count starts at 0 and equal numbers are released and acquired, so a lost beat would leave
// the loop waiting and an extra one would let the last try succeed. The releasing thread may run
// far ahead, so the default maximum has to hold up to 300 counts.
TEST(Sync2, SemaphoreCarriesBeatsBetweenThreads) {
    test_guest_memory();
    uint32_t s = record(R_SEM_B);
    ASSERT_EQ(call(cellSync2SemaphoreInit, s, 0, 0), 0u);
    constexpr int kBeats = 300;
    std::thread beat([s] {
        for (int i = 0; i < kBeats; i++)
            call(cellSync2SemaphoreRelease, s, 1);
    });
    for (int i = 0; i < kBeats; i++)
        ASSERT_EQ(call(cellSync2SemaphoreAcquire, s, 1, 0), 0u);
    beat.join();
    EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), SYNC2_EBUSY);
}

// Elements are 16 bytes, and only the first word carries a value that the cases look at.
uint32_t scratch_element(uint32_t value) {
    uint32_t at = test_scratch(16);
    put_be32(at, value);
    return at;
}

TEST(Sync2, QueueOfDepthOneFillsEmptiesAndTimesOut) {
    test_guest_memory();
    uint32_t q = record(R_QUEUE), buffer = test_scratch(16), out = test_scratch(16), size = test_scratch(4);
    uint32_t attribute = test_scratch(128);
    EXPECT_EQ(call(cellSync2QueueAttributeInitialize, attribute), 0u);
    EXPECT_EQ(be32_at(attribute + 16), 0x20002000u);
    EXPECT_EQ(call(cellSync2QueueInit, q, 0, 16, 1), SYNC2_ENULL);
    EXPECT_EQ(call(cellSync2QueueInit, q, buffer, 16, 0), SYNC2_EINVAL);
    // Two elements of 0x100 bytes from 0xFFFFFF00 would end at 0x100000100, past the 32-bit
    // address space.
    EXPECT_EQ(call(cellSync2QueueInit, q, 0xFFFFFF00u, 0x100, 2), SYNC2_EINVAL);
    ASSERT_EQ(call(cellSync2QueueInit, q, buffer, 16, 1), 0u);
    EXPECT_EQ(call(cellSync2QueuePush, q, scratch_element(9), 0), 0u);
    EXPECT_EQ(call(cellSync2QueueTryPush, q, scratch_element(10)), SYNC2_EFULL);
    EXPECT_EQ(call(cellSync2QueuePush, q, scratch_element(10), kTwoMs), SYNC2_ETIMEDOUT);
    // 999 µs is less than one millisecond. Rounded down it would become 0, which means no limit,
    // and this push to a full queue would never return.
    EXPECT_EQ(call(cellSync2QueuePush, q, scratch_element(10), 999), SYNC2_ETIMEDOUT); // not without limit
    // The pushes that failed or timed out left nothing behind: the size is still 1, and the pop
    // gives 9.
    EXPECT_EQ(call(cellSync2QueueSize, q, size), 0u);
    EXPECT_EQ(be32_at(size), 1u);
    EXPECT_EQ(call(cellSync2QueuePop, q, out, 0), 0u);
    EXPECT_EQ(be32_at(out), 9u);
    EXPECT_EQ(call(cellSync2QueueTryPop, q, out), SYNC2_EEMPTY);
    EXPECT_EQ(call(cellSync2QueuePop, q, out, kTwoMs), SYNC2_ETIMEDOUT);
    // The queue has room, so the refusal is about the address: 16 bytes from 0xFFFFFFF8 pass 4 GB.
    EXPECT_EQ(call(cellSync2QueueTryPush, q, 0xFFFFFFF8u), SYNC2_EINVAL);
}

TEST(Sync2, QueueCarriesEveryElementBetweenThreads) {
    test_guest_memory();
    uint32_t q = record(R_QUEUE_B), buffer = test_scratch(16 * 3);
    ASSERT_EQ(call(cellSync2QueueInit, q, buffer, 16, 3), 0u);
    constexpr uint32_t kItems = 500;
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> threads;
    // Threads 0 and 1 push 1 to 500 each, and threads 2 and 3 pop 500 elements each. The numbers
    // must stay equal, or a thread would wait for ever. With only three slots both sides are made
    // to wait often.
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            uint32_t mine = test_scratch(16);
            for (uint32_t k = 1; k <= kItems; k++) {
                if (i < 2) {
                    put_be32(mine, k);
                    ASSERT_EQ(call(cellSync2QueuePush, q, mine, 0), 0u);
                } else {
                    ASSERT_EQ(call(cellSync2QueuePop, q, mine, 0), 0u);
                    sum += be32_at(mine);
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Two producers each add 500 × 501 / 2 = 125250, together 250500, which is kItems × (kItems +
    // 1).
    EXPECT_EQ(sum.load(), uint64_t{kItems} * (kItems + 1));
}

} // namespace
