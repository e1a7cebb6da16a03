/*
 * Checks that functions registered with host_thread_at_exit run on the registering thread as it
 * ends. Thread bodies register a callback with a heap block as its argument; the callback checks
 * the block, frees it and records the outcome in g_exits_seen or in two atomic counters. The test
 * thread then joins or polls, as a detached thread cannot be joined, and compares the records.
 * g_exits_seen must point at a live SeenExits from before such a thread starts until its last
 * cleanup is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/thread.h"
#include "test_support.h"

namespace {

// Written into each block at registration and compared in the cleanup, so a block damaged in
// between shows up.
constexpr uint64_t kMagic = 0x5EA1ED0FF1CE5EA1ull;
constexpr size_t kStack = 1u << 20;

// One registration: what the cleanup must find, and where it tells what it found.
struct Entry {
    uint64_t magic;
    int order;
    uint64_t thread;
};
struct SeenExits {
    std::mutex lock;
    std::vector<int> order;
    int wrong = 0;
};
SeenExits* g_exits_seen = nullptr;

// The lock is held through the delete, so a poll that sees the last entry in `order` also finds
// `wrong` up to date and the entry freed.
void note(void* p) {
    auto* e = static_cast<Entry*>(p);
    std::lock_guard<std::mutex> hold(g_exits_seen->lock);
    g_exits_seen->order.push_back(e->order);
    if (e->magic != kMagic || e->thread != host_thread_id()) g_exits_seen->wrong++;
    delete e;
}

void register_three(void*) {
    for (int k = 1; k <= 3; k++)
        EXPECT_TRUE(host_thread_at_exit(note, new Entry{kMagic, k, host_thread_id()}));
}

size_t seen_count() {
    std::lock_guard<std::mutex> hold(g_exits_seen->lock);
    return g_exits_seen->order.size();
}

enum class Origin { HostDetached, StdThread };

class ThreadExitTest : public ::testing::TestWithParam<Origin> {
  protected:
    void SetUp() override { g_exits_seen = &seen_; }
    void TearDown() override { g_exits_seen = nullptr; }
    SeenExits seen_;
};

// Each registration runs once on the ending thread, the last first, with its argument whole.
TEST_P(ThreadExitTest, RunsOnTheEndingThreadLastFirst) {
    if (GetParam() == Origin::HostDetached) {
        ASSERT_TRUE(host_thread_start_detached(register_three, nullptr, kStack, "exit-test"));
    } else {
        std::thread t(register_three, nullptr);
        t.join();
        EXPECT_EQ(seen_count(), 3u); // before the join returns
    }
    // A detached thread gives nothing to join, so the count is polled; after a join it is already
    // 3.
    ASSERT_SOON(seen_count() == 3);
    std::lock_guard<std::mutex> hold(seen_.lock);
    EXPECT_EQ(seen_.order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(seen_.wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, ThreadExitTest, ::testing::Values(Origin::HostDetached, Origin::StdThread));

// The second registration is made while the first cleanup is running, so it is seen only if the
// exit run also takes up entries added meanwhile. Hence the order 1, 2 here.
void register_chain(void*) {
    EXPECT_TRUE(host_thread_at_exit(
        [](void* p) {
            note(p);
            EXPECT_TRUE(host_thread_at_exit(note, new Entry{kMagic, 2, host_thread_id()}));
        },
        new Entry{kMagic, 1, host_thread_id()}));
}

TEST(ThreadExit, ACleanupMayRegisterAnother) {
    SeenExits seen;
    g_exits_seen = &seen;
    std::thread t(register_chain, nullptr);
    t.join();
    ASSERT_SOON(seen_count() == 2);
    EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(seen.wrong, 0);
    g_exits_seen = nullptr;
}

// The pattern that hung the process's exit: many threads end at once, each releasing a block of
// its own, while another thread allocates and frees. Every release runs and finds its block whole.
constexpr int kEnders = 64;
// In bytes: the block is 512 words of 8 bytes, with the mark in words 0 and 511, its two ends.
constexpr size_t kBlock = 4096;
std::atomic<int> g_released{0}, g_damaged{0};

void release_block(void* p) {
    auto* b = static_cast<uint64_t*>(p);
    if (b[0] != kMagic || b[kBlock / 8 - 1] != kMagic) g_damaged.fetch_add(1);
    // Freed before it is counted, so once the test sees the full count every counted block is
    // gone.
    delete[] b;
    g_released.fetch_add(1);
}
void hold_block(void*) {
    auto* b = new uint64_t[kBlock / 8]();
    b[0] = b[kBlock / 8 - 1] = kMagic;
    // If registration fails the block is released here, so it does not leak and the count still
    // reaches `started`.
    if (!host_thread_at_exit(release_block, b)) release_block(b);
}

TEST(ThreadExit, ManyThreadsEndingTogetherReleaseTheirBlocks) {
    g_released = 0;
    g_damaged = 0;
    std::atomic<bool> churn{true};
    std::thread allocator([&] {
        while (churn.load()) {
            volatile uint8_t* p = new uint8_t[kBlock];
            p[0] = 1;
            delete[] p;
        }
    });
    int started = 0;
    for (int i = 0; i < kEnders; i++)
        started += host_thread_start_detached(hold_block, nullptr, kStack, "exit-test") ? 1 : 0;
    EXPECT_EQ(started, kEnders);
    bool all = test_wait_until([&] { return g_released.load() == started; });
    // The allocator loops until this is cleared, so it must come before the join, whether or not
    // the wait succeeded.
    churn = false;
    allocator.join();
    EXPECT_TRUE(all) << g_released.load() << " of " << started << " released";
    EXPECT_EQ(g_damaged.load(), 0);
}

} // namespace
