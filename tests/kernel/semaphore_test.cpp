/*
 * Checks the semaphore syscalls for counts, time-outs, wake-ups and errors, first from one guest
 * thread and then with several. Each host thread that makes calls has its own TestGuest with its
 * own thread id. Tests that need a sleeping waiter poll the waiter count before they act, because
 * a post or destroy that came first would test another path. The semaphore table outlives a test,
 * so tests destroy what they create.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_semaphore.h"

namespace {

// Returns 0 on failure, which is not a valid id because ids start at 1. A test that expects a
// refusal passes `result` to get the error.
uint32_t create(TestGuest& g, int32_t initial, int32_t max, int64_t* result = nullptr) {
    int64_t r;
    uint32_t id = test_create(g, SYS_SEMAPHORE_CREATE,
                              {0, static_cast<uint64_t>(initial), static_cast<uint64_t>(max)}, &r);
    if (result) *result = r;
    return r ? 0 : id;
}

// Threads asleep on the semaphore, read under its lock as the waiters change it.
int32_t waiters_of(uint32_t id) {
    return lv2_waiters_of(lv2_semaphore_table, id);
}

int32_t value_of(TestGuest& g, uint32_t id) {
    uint32_t out = test_scratch(8);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_GET_VALUE, {id, out}), 0);
    return static_cast<int32_t>(be32_at(out));
}

TEST(Semaphore, CreateRefusesBadCountsAndAFullTable) {
    TestGuest g;
    int64_t r;
    // The maximum must be above 0 and the initial count between 0 and the maximum. Each call here
    // breaks one of these rules.
    create(g, 0, 0, &r);
    EXPECT_EQ(r, ERR(CELL_EINVAL));
    create(g, -1, 5, &r);
    EXPECT_EQ(r, ERR(CELL_EINVAL));
    create(g, 6, 5, &r);
    EXPECT_EQ(r, ERR(CELL_EINVAL));
    std::vector<uint32_t> ids;
    for (int i = 0; i < LV2_SEMAPHORE_SLOTS; i++)
        ids.push_back(create(g, 0, 1));
    // An id is the slot index plus one. The exact values need an empty table, so a semaphore left
    // over from an earlier test would fail here.
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 256u);
    create(g, 0, 1, &r);
    EXPECT_EQ(r, ERR(CELL_EAGAIN));
    for (uint32_t id : ids)
        EXPECT_EQ(g.sc(SYS_SEMAPHORE_DESTROY, {id}), 0);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_DESTROY, {1}), ERR(CELL_ESRCH));
}

TEST(Semaphore, AttributeNameAndProtocol) {
    TestGuest g;
    uint32_t attr = test_scratch(32), out = test_scratch(8);
    // The protocol is the word at +0 and the name the eight bytes at +8. This name fills them
    // without a terminator, so it is compared by length.
    put_be32(attr, 2);
    std::memcpy(vm_base + attr + 8, "frame_sm", 8);
    ASSERT_EQ(g.sc(SYS_SEMAPHORE_CREATE, {out, attr, 0, 1}), 0);
    Lv2Semaphore& s = lv2_semaphore_table[be32_at(out) - 1];
    EXPECT_EQ(s.protocol, 2u);
    EXPECT_EQ(std::memcmp(s.name, "frame_sm", 8), 0);
    g.sc(SYS_SEMAPHORE_DESTROY, {be32_at(out)});
}

TEST(Semaphore, PostRulesAndTrywait) {
    TestGuest g;
    uint32_t id = create(g, 0, 3);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, 0}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, static_cast<uint64_t>(-1)}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_TRYWAIT, {id}), ERR(CELL_EBUSY));
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, 2}), 0);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, 2}), ERR(CELL_EBUSY)); // would pass max
    // The refused post added nothing: 2 + 2 would exceed 3, and the count is not raised to 3
    // instead.
    EXPECT_EQ(value_of(g, id), 2);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_TRYWAIT, {id}), 0);
    EXPECT_EQ(value_of(g, id), 1);
    // Takes the last count and returns at once. With a count of 0 a time-out of 0 would wait
    // without limit.
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_WAIT, {id, 0}), 0);
    // The nearest values outside the valid ids 1 to 256. Reading the value answers ESRCH even with
    // a null output address.
    for (uint32_t bad : {0u, 257u}) {
        EXPECT_EQ(g.sc(SYS_SEMAPHORE_WAIT, {bad, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_SEMAPHORE_TRYWAIT, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {bad, 1}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_SEMAPHORE_GET_VALUE, {bad, 0}), ERR(CELL_ESRCH));
    }
    g.sc(SYS_SEMAPHORE_DESTROY, {id});
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, 1}), ERR(CELL_ESRCH));
}

TEST(Semaphore, BadIdsAreReportedOncePerCaller) {
    RUN_ISOLATED(({{"SEM_BADID", "1"}}), [] {
        TestGuest g;
        g.ctx.gpr[20] = 0x00123456; // looks like a guest address: shown
        g.ctx.gpr[21] = 0x50000000; // does not
        testing::internal::CaptureStderr();
        // The link register tells callers apart: two waits from 0x10000 give one line and the post
        // from 0x10004 gives another, so r20 appears twice in all.
        g.ctx.lr = 0x10000;
        g.sc(SYS_SEMAPHORE_WAIT, {300, 0});
        g.sc(SYS_SEMAPHORE_WAIT, {300, 0});
        g.ctx.lr = 0x10004;
        g.sc(SYS_SEMAPHORE_POST, {300, 1});
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[sem-badid] wait id=300 lr=0x00010000 tid=1000 regs:") == 1);
        ISO_CHECK(count_lines_with(err, "[sem-badid] post id=300 lr=0x00010004") == 1);
        ISO_CHECK(count_lines_with(err, " r20=0x00123456") == 2);
        return count_lines_with(err, " r21=") == 0;
    });
}

TEST(Semaphore, WaitTimesOutInMicroseconds) {
    TestGuest g;
    uint32_t id = create(g, 0, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_WAIT, {id, 1000}), ERR(CELL_ETIMEDOUT));
    double ms = ms_since(start);
    // 1000 microseconds are 1 ms. The wait may not end early, while the upper bound leaves room
    // for a busy host.
    EXPECT_GE(ms, 1.0);
    EXPECT_LT(ms, 1.0 + TEST_STALL_MS);
    g.sc(SYS_SEMAPHORE_DESTROY, {id});
}

TEST(Semaphore, APostWakesABlockedWaiter) {
    TestGuest g;
    uint32_t id = create(g, 0, 1);
    std::atomic<int64_t> result{-1};
    std::thread waiter([&] {
        TestGuest w(2000);
        result = w.sc(SYS_SEMAPHORE_WAIT, {id, 0});
    });
    // Without this the post could come first, and the waiter would take the count without
    // sleeping.
    ASSERT_SOON(waiters_of(id) == 1);
    EXPECT_EQ(practice_sem_set_value(id, 1), 0); // refused while a thread waits
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_POST, {id, 1}), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // The woken waiter used up the posted count.
    EXPECT_EQ(value_of(g, id), 0);
    g.sc(SYS_SEMAPHORE_DESTROY, {id});
}

TEST(Semaphore, PracticeAccessors) {
    TestGuest g;
    uint32_t id = create(g, 1, 4);
    EXPECT_EQ(practice_sem_get_value(id), 1);
    // The setter answers 1 when it stored the value and 0 when it refused. It accepts 0 to the
    // maximum, here 4, and a dead or invalid id reads as -1.
    EXPECT_EQ(practice_sem_set_value(id, 5), 0);
    EXPECT_EQ(practice_sem_set_value(id, -1), 0);
    EXPECT_EQ(practice_sem_set_value(id, 3), 1);
    EXPECT_EQ(practice_sem_get_value(id), 3);
    g.sc(SYS_SEMAPHORE_DESTROY, {id});
    EXPECT_EQ(practice_sem_get_value(id), -1);
    EXPECT_EQ(practice_sem_set_value(id, 0), 0);
    EXPECT_EQ(practice_sem_get_value(0), -1);
    EXPECT_EQ(practice_sem_get_value(300), -1);
}

TEST(Semaphore, DestroyReleasesBlockedWaitersWithESRCH) {
    TestGuest g;
    uint32_t id = create(g, 0, 1);
    std::atomic<int64_t> results[2] = {-1, -1};
    std::vector<std::thread> waiters;
    // One waiter has no limit and the other 200 ms, so both kinds of sleep must end with ESRCH,
    // the second before its time-out.
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&, i] {
            TestGuest w(2000 + i);
            results[i] = w.sc(SYS_SEMAPHORE_WAIT, {id, i ? 200000u : 0u});
        });
    ASSERT_SOON(waiters_of(id) == 2);
    EXPECT_EQ(g.sc(SYS_SEMAPHORE_DESTROY, {id}), 0);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(results[0].load(), ERR(CELL_ESRCH));
    EXPECT_EQ(results[1].load(), ERR(CELL_ESRCH));
}

// Producers post, consumers take as many, half of them with short time-outs that they retry:
// a lost wake-up leaves a consumer asleep, a double grant leaves the count short.
TEST(Semaphore, ManyThreadsHammeringOneSemaphoreLoseNothing) {
    TestGuest g;
    constexpr int kThreads = 6, kCounts = 3000;
    // The maximum is far above the 18000 posts made in total, so no post can fail with EBUSY
    // however late the consumers run.
    uint32_t id = create(g, 0, 1 << 30);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            TestGuest p(3000 + i);
            for (int n = 0; n < kCounts; n++)
                EXPECT_EQ(p.sc(SYS_SEMAPHORE_POST, {id, 1}), 0);
        });
        // `i` is captured by value because the loop changes it while the threads run. Even
        // consumers wait 2 ms at a time, odd ones without limit.
        threads.emplace_back([&, i] {
            TestGuest c(4000 + i);
            for (int n = 0; n < kCounts;) {
                int64_t r = c.sc(SYS_SEMAPHORE_WAIT, {id, i % 2 ? 0u : 2000u});
                // Only a granted wait counts. One that timed out must have taken nothing, or the
                // totals below would not match.
                if (r == 0)
                    n++, taken++;
                else
                    EXPECT_EQ(r, ERR(CELL_ETIMEDOUT));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), kThreads * kCounts);
    EXPECT_EQ(value_of(g, id), 0);
    g.sc(SYS_SEMAPHORE_DESTROY, {id});
}

} // namespace
