// SPURS queues: the simple queue's ring and its log-only default, the lock-free queue's positions,
// completions and wakes, and the bad words a game may hand over.
#include <gtest/gtest.h>

#include <thread>

#include "spu/spu_test_support.h"
#include "spu/spurs/queue.h"
#include "spurs_job_test_support.h"

using namespace spurs_test;

namespace {

struct QueueArea {
    uint32_t base = case_area();
    uint32_t q = base; // 128-aligned
    uint32_t buffer = base + 0x1000;
    uint32_t entry = base + 0x800;
};

// Entry k: its first word is k.
void put_entry(uint32_t at, uint32_t k, uint32_t size) {
    for (uint32_t i = 0; i < size; i += 4)
        put_be32(at + i, i ? 0xEE : k);
}

void lf_init(const QueueArea& a, uint32_t depth, uint32_t direction = 2, uint32_t owner = 0) {
    test_guest_memory();
    ASSERT_EQ(_cellSpursLFQueueInitialize(owner, a.q, a.buffer, 16, depth, direction), 0u);
}

} // namespace

TEST(SpursQueue, InitializeWritesTheQueueAndRefusesBadWords) {
    test_guest_memory();
    QueueArea a;
    std::memset(vm_base + a.q, 0xAB, SPURS_QUEUE_SIZE);
    std::memset(vm_base + a.buffer, 0xAB, 64);
    ASSERT_EQ(_cellSpursQueueInitialize(0, 0x5000, a.q, a.buffer, 16, 4, 1), 0u);
    EXPECT_EQ(be32(a.q + Q_RING_SIZE), 4u);
    EXPECT_EQ(be32(a.q + Q_SIZE), 16u);
    EXPECT_EQ(be32(a.q + Q_DEPTH), 4u);
    EXPECT_EQ(load64(a.q + Q_BUFFER), a.buffer);
    EXPECT_EQ(load64(a.q + Q_TASKSET), 0x5000u);
    EXPECT_EQ(be32(a.q + Q_PUSH_COUNT), 0u);
    EXPECT_EQ(be32(a.buffer + 60), 0u);
    const struct {
        uint32_t q, buffer, size, depth, result;
    } bad[] = {
        {0, a.buffer, 16, 4, QUEUE_ENULL},
        {a.q, 0, 16, 4, QUEUE_ENULL},
        {a.q, a.buffer, 0, 4, QUEUE_EINVAL},
        {a.q, a.buffer, 16, 0, QUEUE_EINVAL},
        {a.q, 0xFFFF0000u, 0x100, 0x1000, QUEUE_EINVAL}, // depth x size past 4 GB
        {a.q, a.buffer, 0x10000, 0x10000, QUEUE_EINVAL}, // 2^32 bytes: the product in 64 bits
    };
    for (auto b : bad) {
        EXPECT_EQ(_cellSpursQueueInitialize(0, 0, b.q, b.buffer, b.size, b.depth, 0), b.result);
        EXPECT_EQ(_cellSpursLFQueueInitialize(0, b.q, b.buffer, b.size, b.depth, 2), b.result);
    }
}

TEST(SpursQueue, PushOnlyLogsUnlessSwitchedOn) {
    test_guest_memory();
    QueueArea a;
    ASSERT_EQ(_cellSpursQueueInitialize(0, 0, a.q, a.buffer, 16, 4, 0), 0u);
    put_entry(a.entry, 7, 16);
    EXPECT_EQ(cellSpursQueuePushBody(a.q, a.entry, 0), 0u);
    EXPECT_EQ(be32(a.buffer), 0u);
    EXPECT_EQ(be32(a.q + Q_PUSH_COUNT), 0u);
}

TEST(SpursQueue, SwitchedOnPushesFillTheRingAndWakeAWaiter) {
    RUN_ISOLATED(({{"SPURS_QUEUE_PUSH", "1"}}), [] {
        QueueArea a;
        ISO_CHECK(_cellSpursQueueInitialize(0, 0, a.q, a.buffer, 16, 4, 0) == 0);
        for (uint32_t k = 0; k < 8; k++) {
            put_entry(a.entry, 100 + k, 16);
            ISO_CHECK(cellSpursQueuePushBody(a.q, a.entry, 1) == 0);
            ISO_CHECK(be32(a.q + Q_PUSH_COUNT) == (k + 1) % 8);  // 1, 2, ..., 7, 0
            ISO_CHECK(be32(a.buffer + 16 * (k % 4)) == 100 + k); // slots 0, 1, 2, 3, 0, ...
        }
        ISO_CHECK(cellSpursQueuePushBody(0, a.entry, 0) == QUEUE_ENULL);
        ISO_CHECK(cellSpursQueuePushBody(a.q, 0, 0) == QUEUE_ENULL);
        // A size x slot past the top of guest memory stores nothing.
        put_be32(a.q + Q_SIZE, 0x40000000);
        put_be32(a.q + Q_PUSH_COUNT, 3);
        ISO_CHECK(cellSpursQueuePushBody(a.q, a.entry, 0) == QUEUE_EINVAL);
        ISO_CHECK(be32(a.q + Q_PUSH_COUNT) == 3);
        put_be32(a.q + Q_DEPTH, 0);
        ISO_CHECK(cellSpursQueuePushBody(a.q, a.entry, 0) == QUEUE_EINVAL);
        return true;
    });
}

TEST(SpursLfQueue, BadQueuesAreRefused) {
    QueueArea a;
    lf_init(a, 4);
    put_entry(a.entry, 1, 16);
    EXPECT_EQ(_cellSpursLFQueuePushBody(0, a.entry, 0), LFQ_ENULL);
    EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, 0, 0), LFQ_ENULL);
    EXPECT_EQ(_cellSpursLFQueuePushBody(a.q + 16, a.entry, 0), LFQ_EALIGN);
    put_be32(a.q + LFQ_DIRECTION, 1);
    EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), LFQ_EPERM);
    put_be32(a.q + LFQ_DIRECTION, 3);
    for (uint32_t depth : {0u, 32768u}) {
        put_be32(a.q + LFQ_DEPTH, depth);
        EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), LFQ_EINVAL) << depth;
    }
    put_be32(a.q + LFQ_DEPTH, 4);
    put_be64(a.q + LFQ_BUFFER, 0xFFFFFFF0u); // its slots would pass the top of guest memory
    EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), LFQ_EINVAL);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_INDEX), 0u);
}

TEST(SpursLfQueue, AStalledConsumerFillsADepthTwoQueue) {
    QueueArea a;
    lf_init(a, 2);
    for (uint32_t k = 0; k < 2; k++) {
        put_entry(a.entry, 10 + k, 16);
        ASSERT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), 0u);
        EXPECT_EQ(be32(a.buffer + 16 * k), 10 + k);
    }
    EXPECT_EQ(load16(a.q + LFQ_PUSH_INDEX), 2u);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE), 2u);
    EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), LFQ_EBUSY);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_INDEX), 2u);
}

TEST(SpursLfQueue, OutOfOrderCompletionsAdvanceTogether) {
    QueueArea a;
    lf_init(a, 4);
    uint32_t first = 9, second = 9;
    ASSERT_EQ(spurs_lfq_reserve(a.q, &first), 0u);
    ASSERT_EQ(spurs_lfq_reserve(a.q, &second), 0u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    spurs_lfq_complete(a.q, second);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE), 0u);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE_BITS), 0x4000u);
    spurs_lfq_complete(a.q, first);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE), 2u);
    EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE_BITS), 0u);
}

// Positions taken apart from their reservations, as a guest that moves the index words can make
// them: the ring arithmetic must hold for stray positions and a completion outside the 16-bit
// window of pending pushes must leave the words alone.
TEST(SpursLfQueue, StrayPositionsKeepTheRingArithmetic) {
    struct Case {
        uint32_t depth;
        uint16_t push_index, pop_index, push_done;
        uint32_t completed, want_done, want_bits;
        bool reserves;
    };
    const Case cases[] = {
        {4, 7, 7, 7, 7, 0, 0, true},                  // the last position wraps to 0
        {4, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, true}, // far past the ring
        {4, 12, 3, 12, 12, 5, 0, true},               // one lap past it: 12 is 4 mod 8
        {16, 0, 0, 0, 20, 0, 0, false},               // 20 ahead of push_done: outside the window
        {4, 3, 0, 3, 3, 4, 0, true},                  // three entries not popped: one slot left
    };
    for (const Case& c : cases) {
        QueueArea a;
        lf_init(a, c.depth);
        put_be16(a.q + LFQ_PUSH_INDEX, c.push_index);
        put_be16(a.q + LFQ_POP_INDEX, c.pop_index);
        put_be16(a.q + LFQ_PUSH_DONE, c.push_done);
        uint32_t at = 0;
        if (c.reserves) {
            ASSERT_EQ(spurs_lfq_reserve(a.q, &at), 0u) << c.push_index;
            EXPECT_EQ(at, c.push_index);
        }
        spurs_lfq_complete(a.q, c.completed);
        EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE), c.want_done) << c.push_index << " " << c.completed;
        EXPECT_EQ(load16(a.q + LFQ_PUSH_DONE_BITS), c.want_bits) << c.push_index << " " << c.completed;
    }
}

TEST(SpursLfQueue, ABlockingPushWaitsUntilTheConsumerPops) {
    QueueArea a;
    lf_init(a, 1, 3);
    put_entry(a.entry, 1, 16);
    ASSERT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), 0u);
    ASSERT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), LFQ_EBUSY); // full
    const uint32_t second = a.entry + 0x100;
    put_entry(second, 2, 16);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, second, 1), 0u);
        pushed = true;
    });
    EXPECT_FALSE(pushed.load());
    put_be16(a.q + LFQ_POP_INDEX, 1); // the consumer took entry 0
    pusher.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(be32(a.buffer), 2u);               // slot 1 mod depth 1
    EXPECT_EQ(load16(a.q + LFQ_PUSH_INDEX), 0u); // 2 wraps at twice the depth
}

TEST(SpursLfQueue, WaitersAreTakenFromTheRingAndAnUnwakeableOneIsSaid) {
    QueueArea a;
    lf_init(a, 4, 2, 0x1001); // bit 0: the owner is no taskset
    // One waiter parked: W one past R on the pop-side word, id 0x0105 at ring position 0.
    put_be16(a.q + LFQ_POP_WORD2, 1);
    put_be16(a.q + LFQ_WAITER_IDS, 0x0105);
    put_entry(a.entry, 1, 16);
    std::string log = stderr_of([&] { EXPECT_EQ(_cellSpursLFQueuePushBody(a.q, a.entry, 0), 0u); });
    EXPECT_NE(log.find("cannot wake waiter id 0x0105"), std::string::npos) << log;
    EXPECT_EQ(load16(a.q + LFQ_POP_WORD2), (1u << 10) | 1u); // R advanced to W
}
