// The simple SPURS queue.
#include "spu/spurs/queue.h"

#include <atomic>
#include <cstdio>

#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

using namespace spurs;

constexpr int kInitLines = 8, kPushLines = 16, kLogOnlyLines = 8;
constexpr uint32_t kWaitersMax = 3;

std::atomic<int> g_init_lines{0}, g_push_calls{0}, g_log_only{0}, g_clear_lines{0}, g_attach_lines{0};
EnvSwitch g_push_switch{"SPURS_QUEUE_PUSH", ENV_SET};

// Wakes the oldest parked waiter; its id, or -1.
int wake_waiter(uint32_t q) {
    // Gives up with -1 when the queue has no taskset or the count is outside 1 to 3, since only
    // three id bytes are kept.
    const uint32_t taskset = static_cast<uint32_t>(load64(q + Q_TASKSET));
    const uint32_t waiters = vm_base[q + Q_WAITER_COUNT];
    if (!taskset || waiters < 1 || waiters > kWaitersMax) return -1;
    uint8_t* w = vm_base + q + Q_WAITERS;
    const uint32_t id = w[0];
    // Shifts the remaining ids down so that the oldest stays first: ids 5, 9, 2 with a count of 3
    // signal task 5 and leave 9, 2, 0 with a count of 2.
    w[0] = w[1];
    w[1] = w[2];
    w[2] = 0;
    vm_base[q + Q_WAITER_COUNT] = static_cast<uint8_t>(waiters - 1);
    spurs_task_signal(taskset, id);
    return static_cast<int>(id);
}

} // namespace

uint32_t _cellSpursQueueInitialize(uint32_t, uint32_t taskset, uint32_t q, uint32_t buffer, uint32_t size,
                                   uint32_t depth, uint32_t direction) {
    if (!q || !buffer || !in_guest(q, SPURS_QUEUE_SIZE)) return QUEUE_ENULL;
    // The product is taken in 64 bits, so a large depth times size cannot wrap to a small number
    // and pass the range test.
    if (!size || !depth || !in_guest(buffer, uint64_t{depth} * size)) return QUEUE_EINVAL;
    // Clearing the whole header first leaves the push count, the sync word and the waiter count at
    // zero; the fields below must be written after it.
    for (uint32_t at = 0; at < SPURS_QUEUE_SIZE; at += 4)
        hle_store_be32(q + at, 0);
    hle_store_be32(q + Q_RING_SIZE, depth);
    hle_store_be32(q + Q_SIZE, size);
    hle_store_be32(q + Q_DEPTH, depth);
    hle_store_be64(q + Q_BUFFER, buffer);
    hle_store_be64(q + Q_TASKSET, taskset);
    zero_bytes(buffer, depth * size);
    if (report_turn(g_init_lines, kInitLines))
        std::printf(
            "[cellSpurs] _QueueInitialize(taskset=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE "
            "line written\n",
            taskset, q, buffer, size, depth, direction);
    return 0;
}

uint32_t cellSpursQueuePushBody(uint32_t q, uint32_t entry, uint32_t blocking) {
    // With the switch off the push reports success without reading or changing the queue, even for
    // a null address.
    if (!g_push_switch.on()) {
        int n = g_log_only.fetch_add(1, std::memory_order_relaxed);
        if (n < kLogOnlyLines)
            std::printf("[cellSpurs] QueuePushBody(q=0x%08X data=0x%08X blocking=%u)\n", q, entry, blocking);
        else if (n == kLogOnlyLines)
            std::printf("[cellSpurs] QueuePushBody further logs suppressed\n");
        return 0;
    }
    if (!q || !entry || !in_guest(q, SPURS_QUEUE_SIZE)) return QUEUE_ENULL;
    const uint32_t depth = load32(q + Q_DEPTH), size = load32(q + Q_SIZE);
    const uint32_t buffer = static_cast<uint32_t>(load64(q + Q_BUFFER));
    if (!depth || !size || !buffer) return QUEUE_EINVAL;
    // A ring size that is zero or negative as a signed number falls back to the depth.
    const int32_t ring = static_cast<int32_t>(load32(q + Q_RING_SIZE));
    const uint32_t l = ring > 0 ? static_cast<uint32_t>(ring) : depth;
    const uint32_t old = load32(q + Q_PUSH_COUNT);
    // A count with its top bit set stands for its complement: 0xFFFFFFFE is read as position 1.
    const uint32_t cur = static_cast<int32_t>(old) < 0 ? ~old : old;
    const uint32_t slot = cur % l;
    const uint64_t at = buffer + uint64_t{size} * slot;
    // Both ends of the copy are checked: the end of the chosen slot and the whole source entry.
    if (at + size > vm_guest_top() || !in_guest(entry, size)) return QUEUE_EINVAL;
    // The entry is copied before the new count is stored, so a reader that sees the count finds
    // the bytes in the slot.
    store_bytes(static_cast<uint32_t>(at), vm_base + entry, size);
    // The count runs over two laps of the ring. With a ring of 4, count 3 fills slot 3 and becomes
    // 4, while count 7 fills slot 3 again and returns to 0.
    const uint32_t next = static_cast<uint32_t>((uint64_t{cur} + 1) % (2 * uint64_t{l}));
    hle_store_be32(q + Q_PUSH_COUNT, next);
    // Read before the wake, which lowers the count, so the report shows how many were waiting at
    // the push.
    const uint32_t waiters = vm_base[q + Q_WAITER_COUNT];
    const int woke = wake_waiter(q);
    int call = g_push_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (call <= kPushLines) {
        const int32_t sync = static_cast<int32_t>(load32(q + Q_SYNC));
        std::printf("[cellSpurs] QueuePush#%d q=0x%08X slot=%u (cur=%u->%u) buf=0x%08X+0x%X size=%u depth=%u "
                    "waiters=%u woke=%d sync=%d/%d tail=%d->%d taskset=0x%08X\n",
                    call, q, slot, cur, next, buffer, size * slot, size, depth, waiters, woke, sync,
                    sync < 0 ? -sync : sync, static_cast<int32_t>(old), static_cast<int32_t>(next),
                    static_cast<uint32_t>(load64(q + Q_TASKSET)));
    }
    return 0;
}

uint32_t cellSpursQueueClear(uint32_t q) {
    if (report_turn(g_clear_lines, kInitLines)) std::printf("[cellSpurs] QueueClear(q=0x%08X)\n", q);
    return 0;
}

uint32_t cellSpursQueueAttachLv2EventQueue(uint32_t q) {
    if (report_turn(g_attach_lines, kInitLines))
        std::printf("[cellSpurs] QueueAttachLv2EventQueue(q=0x%08X)\n", q);
    return 0;
}
