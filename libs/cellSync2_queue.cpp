// cellSync2's queue: a ring of fixed-size elements in a guest buffer, its positions and waits in
// a host entry.
#include <condition_variable>
#include <mutex>

#include "libs/cellSync2_records.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kAttributeBytes = 128, kAttributeWordAt = 16, kAttributeWord = 0x00200020;

// One queue's host state. cs guards the ring: count elements run from read_pos, and write_pos is
// (read_pos + count) % depth. With depth 4, read_pos 3 and count 2, the elements sit in slots 3
// and 0 and the next push goes to slot 1. count is atomic because cellSync2QueueSize reads it
// without cs.
struct Queue2 : SyncSlot {
    std::mutex cs;
    std::condition_variable not_full, not_empty;
    std::atomic<uint32_t> count{0};
    uint32_t read_pos = 0, write_pos = 0, depth = 0, size = 0, buffer = 0;
};

SyncTable<Queue2, SYNC2_OBJECTS> g_queue2s;

uint32_t find(uint32_t at, uint32_t data, Queue2** q) {
    if (uint32_t e = sync2_find(g_queue2s, at, SYNC2_QUEUE_BYTES, SYNC2_QUEUE_TAG_AT, q)) return e;
    return data ? 0 : SYNC2_ENULL;
}

enum Op { OP_PUSH, OP_POP };

bool ready(const Queue2* q, Op op) {
    uint32_t n = q->count.load(std::memory_order_relaxed);
    return op == OP_PUSH ? n < q->depth : n != 0;
}

// Caller holds cs and has seen the queue ready.
uint32_t move(Queue2* q, uint32_t data, Op op) {
    // Tested before anything changes, so a refused span leaves the ring and its count as they
    // were.
    if (!vm_in_guest_space(data, q->size)) return SYNC2_EINVAL;
    if (op == OP_PUSH) {
        sync_copy_to_guest(q->buffer + q->size * q->write_pos, vm_base + data, q->size);
        q->write_pos = (q->write_pos + 1) % q->depth;
        q->count.fetch_add(1, std::memory_order_relaxed);
        q->not_empty.notify_one();
    } else {
        sync_copy_to_guest(data, vm_base + q->buffer + q->size * q->read_pos, q->size);
        q->read_pos = (q->read_pos + 1) % q->depth;
        q->count.fetch_sub(1, std::memory_order_relaxed);
        q->not_full.notify_one();
    }
    return 0;
}

uint32_t wait_and_move(uint32_t at, uint32_t data, uint64_t timeout_us, Op op) {
    Queue2* q;
    if (uint32_t e = find(at, data, &q)) return e;
    std::unique_lock<std::mutex> hold(q->cs);
    // A push sleeps until a pop makes room and a pop until a push adds an element, so each waits
    // on the condition that the other signals.
    std::condition_variable& cv = op == OP_PUSH ? q->not_full : q->not_empty;
    Sync2Deadline d = sync2_deadline(timeout_us, true);
    auto is_ready = [q, op] { return ready(q, op); };
    // A timeout of 0 means no limit here. Both waits release cs while asleep and retest the
    // predicate with it held, so a spurious wake or an element taken by another caller doesn't let
    // move run early.
    if (!d.limited)
        cv.wait(hold, is_ready);
    else if (!cv.wait_until(hold, d.at, is_ready))
        return SYNC2_ETIMEDOUT;
    return move(q, data, op);
}

uint32_t try_move(uint32_t at, uint32_t data, Op op) {
    Queue2* q;
    if (uint32_t e = find(at, data, &q)) return e;
    // Doesn't wait for cs: if it is held the answer is SYNC2_EBUSY, since full or empty can only
    // be told once cs is held.
    std::unique_lock<std::mutex> hold(q->cs, std::try_to_lock);
    if (!hold.owns_lock()) return SYNC2_EBUSY;
    if (!ready(q, op)) return op == OP_PUSH ? SYNC2_EFULL : SYNC2_EEMPTY;
    return move(q, data, op);
}

} // namespace

uint64_t cellSync2QueueAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_base || !vm_in_guest_space(at, kAttributeBytes)) return SYNC2_ENULL;
    std::memset(vm_base + at, 0, kAttributeBytes);
    sync2_put(at + kAttributeWordAt, kAttributeWord);
    return 0;
}

uint64_t cellSync2QueueInit(HLE_ARGS) {
    uint32_t at = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5), depth = hle_u32(r6);
    if (!at || !buffer || !vm_base || !vm_in_guest_space(at, SYNC2_QUEUE_BYTES)) return SYNC2_ENULL;
    // The product is taken in 64 bits: 0x10000 * 0x10000 would wrap to 0 in 32 bits and hide the
    // real span.
    if (!size || !depth || !vm_in_guest_space(buffer, uint64_t{size} * depth)) return SYNC2_EINVAL;
    Queue2* q = sync2_bind(g_queue2s, at, SYNC2_QUEUE_BYTES, SYNC2_QUEUE_TAG_AT);
    if (!q) return SYNC2_ENOMEM;
    {
        std::lock_guard<std::mutex> hold(q->cs);
        q->read_pos = q->write_pos = 0;
        q->count.store(0);
        q->depth = depth;
        q->size = size;
        q->buffer = buffer;
    }
    // Pushers already asleep on this entry must retest against the emptied ring. Poppers can stay
    // asleep, as count is 0.
    q->not_full.notify_all();
    std::memset(vm_base + buffer, 0, uint64_t{size} * depth);
    // These follow sync2_bind, which clears the whole record. Push and pop use the entry's values,
    // not these copies.
    sync2_put(at + SYNC2_QUEUE_DEPTH_AT, depth);
    sync2_put(at + SYNC2_QUEUE_SIZE_AT, size);
    const uint64_t buffer_at = buffer;
    std::memcpy(vm_base + at + SYNC2_QUEUE_BUFFER_AT, &buffer_at, sizeof buffer_at);
    return 0;
}

uint64_t cellSync2QueuePush(HLE_ARGS) {
    return wait_and_move(hle_u32(r3), hle_u32(r4), r5, OP_PUSH);
}
uint64_t cellSync2QueueTryPush(HLE_ARGS) {
    return try_move(hle_u32(r3), hle_u32(r4), OP_PUSH);
}
uint64_t cellSync2QueuePop(HLE_ARGS) {
    return wait_and_move(hle_u32(r3), hle_u32(r4), r5, OP_POP);
}
uint64_t cellSync2QueueTryPop(HLE_ARGS) {
    return try_move(hle_u32(r3), hle_u32(r4), OP_POP);
}

uint64_t cellSync2QueueSize(HLE_ARGS) {
    uint32_t at = hle_u32(r3), out = hle_u32(r4);
    if (!at || !out || !vm_base || !vm_in_guest_space(out, 4)) return SYNC2_ENULL;
    Queue2* q;
    if (uint32_t e = find(at, out, &q)) return e;
    hle_store_be32(out, q->count.load(std::memory_order_relaxed));
    return 0;
}
