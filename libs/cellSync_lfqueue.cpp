// cellSync's lock-free queue. Its positions, count, lock and buffer live in a host entry that the
// record's tag names; the record keeps its shape for the guest to see and no host address.
#include <cstdio>
#include <cstring>

#include "libs/cellSync.h"
#include "libs/hle_args.h"
#include "libs/sync_guest.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kLfRecordBytes = 40;

// One queue's host state. Moves and resets run under lock, which is not recursive: a holder must
// not take it again and must unlock on each way out. count and depth are atomic because callers
// also read them without the lock.
struct LFQueue : SyncSlot {
    std::atomic<uint32_t> lock{0}; // the spin lock: 0 free, 1 held
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> depth{0};
    // Changed only while `lock` is held.
    uint32_t read_pos = 0, write_pos = 0, size = 0, buffer = 0, direction = 0;
};

SyncTable<LFQueue, SYNC_LFQUEUE_OBJECTS> g_lf_queues;

// Acquire order pairs with the release in unlock, so the new holder sees the fields that the last
// one wrote. A failed exchange writes the value it saw into free_, so each try needs a fresh 0.
bool try_lock(LFQueue* q) {
    uint32_t free_ = 0;
    return q->lock.compare_exchange_strong(free_, 1, std::memory_order_acquire);
}
void lock(LFQueue* q) {
    sync_poll([q] { return try_lock(q); });
}
void unlock(LFQueue* q) {
    q->lock.exchange(0, std::memory_order_release);
}

uint32_t find(uint32_t at, LFQueue** out) {
    if (!at || !vm_base || !vm_in_guest_space(at, kLfRecordBytes)) return SYNC_ENULL;
    uint32_t tag;
    std::memcpy(&tag, vm_base + at + SYNC_LFQ_TAG_AT, 4);
    *out = g_lf_queues.find(at, tag);
    return *out ? 0 : SYNC_ESTAT;
}

enum LfOp { LF_OP_PUSH, LF_OP_POP };

// Without the lock the answer is only a hint, since another thread may push or pop right after;
// blocking and attempt ask again once they hold it.
bool can(const LFQueue* q, LfOp op) {
    uint32_t n = q->count.load(std::memory_order_acquire);
    return op == LF_OP_PUSH ? n < q->depth.load(std::memory_order_relaxed) : n != 0;
}

// Caller holds the lock and has seen room (push) or an element (pop). The data's span is tested
// here, against the size that the entry has while locked.
uint32_t move(LFQueue* q, uint32_t data, LfOp op) {
    if (!vm_in_guest_space(data, q->size)) return SYNC_EINVAL;
    if (op == LF_OP_PUSH) {
        sync_copy_to_guest(q->buffer + q->size * q->write_pos, vm_base + data, q->size);
        q->write_pos = (q->write_pos + 1) % q->depth.load(std::memory_order_relaxed);
        // Comes after the copy and the new position, with release order to match the acquire load
        // in can.
        q->count.fetch_add(1, std::memory_order_release);
    } else {
        sync_copy_to_guest(data, vm_base + q->buffer + q->size * q->read_pos, q->size);
        q->read_pos = (q->read_pos + 1) % q->depth.load(std::memory_order_relaxed);
        q->count.fetch_sub(1, std::memory_order_release);
    }
    return 0;
}

uint32_t find_with_data(uint32_t at, uint32_t data, LFQueue** q) {
    if (uint32_t e = find(at, q)) return e;
    return data ? 0 : SYNC_ENULL;
}

uint32_t blocking(uint32_t at, uint32_t data, LfOp op) {
    LFQueue* q;
    if (uint32_t e = find_with_data(at, data, &q)) return e;
    // Polling goes on without the lock, so the other side can get in and change the count. Two
    // poppers may both see a count of 1: the first to lock takes the element, and the second finds
    // 0 under the lock, unlocks and polls again.
    for (;;) {
        sync_poll([&] { return can(q, op); });
        lock(q);
        if (can(q, op)) {
            uint32_t e = move(q, data, op);
            unlock(q);
            return e;
        }
        unlock(q);
    }
}

uint32_t attempt(uint32_t at, uint32_t data, LfOp op) {
    LFQueue* q;
    if (uint32_t e = find_with_data(at, data, &q)) return e;
    uint32_t none = op == LF_OP_PUSH ? SYNC_EFULL : SYNC_EEMPTY;
    // Full or empty is answered before the lock is tried, so SYNC_EBUSY means that the queue
    // looked usable but another thread held the lock.
    if (!can(q, op)) return none;
    if (!try_lock(q)) return SYNC_EBUSY;
    if (!can(q, op)) {
        unlock(q);
        return none;
    }
    uint32_t e = move(q, data, op);
    unlock(q);
    return e;
}

// field runs only after both addresses have passed their tests, and a lock that it takes is
// dropped before the guest store.
template <typename Field> uint32_t store_field(uint32_t at, uint32_t out, Field field) {
    LFQueue* q;
    if (uint32_t e = find(at, &q)) return e;
    if (!out || !vm_in_guest_space(out, 4)) return SYNC_ENULL;
    hle_store_be32(out, field(q));
    return 0;
}

} // namespace

uint64_t cellSyncLFQueueInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5), depth = hle_u32(r6),
             direction = hle_u32(r7);
    if (!at || !buffer || !vm_base || !vm_in_guest_space(at, kLfRecordBytes)) return SYNC_ENULL;
    if (!size || !depth || !vm_in_guest_space(buffer, uint64_t{size} * depth)) return SYNC_EINVAL;
    uint32_t tag;
    LFQueue* q = g_lf_queues.bind(at, &tag);
    if (!q) {
        sync_table_full("cellSync", at, SYNC_LFQUEUE_OBJECTS);
        return SYNC_ENOMEM;
    }
    // A new depth must not meet an old position: write_pos 7 with a depth of 4 would lie outside
    // the ring. The lock keeps moves out until all fields agree.
    lock(q);
    q->read_pos = q->write_pos = 0;
    q->size = size;
    q->buffer = buffer;
    q->direction = direction;
    q->depth.store(depth, std::memory_order_relaxed);
    q->count.store(0, std::memory_order_release);
    unlock(q);
    std::memset(vm_base + buffer, 0, uint64_t{size} * depth);
    // The record is written in pieces of 24, 8 and 8 bytes, 40 in all. The tag is what lets find
    // reach the entry later.
    const uint32_t head[6] = {0, 0, 0, depth, size, tag};
    std::memcpy(vm_base + at, head, sizeof head);
    const uint64_t buffer_at = buffer;
    std::memcpy(vm_base + at + SYNC_LFQ_BUFFER_AT, &buffer_at, sizeof buffer_at);
    const uint32_t tail[2] = {direction, 0};
    std::memcpy(vm_base + at + SYNC_LFQ_DIRECTION_AT, tail, sizeof tail);
    std::printf("[cellSync] LFQueueInitialize(size=%u, depth=%u, dir=%u)\n", size, depth, direction);
    return 0;
}

uint64_t cellSyncLFQueuePush(HLE_ARGS) {
    return blocking(hle_u32(r3), hle_u32(r4), LF_OP_PUSH);
}
uint64_t cellSyncLFQueueTryPush(HLE_ARGS) {
    return attempt(hle_u32(r3), hle_u32(r4), LF_OP_PUSH);
}
uint64_t cellSyncLFQueuePop(HLE_ARGS) {
    return blocking(hle_u32(r3), hle_u32(r4), LF_OP_POP);
}
uint64_t cellSyncLFQueueTryPop(HLE_ARGS) {
    return attempt(hle_u32(r3), hle_u32(r4), LF_OP_POP);
}

uint64_t cellSyncLFQueueGetDirection(HLE_ARGS) {
    return store_field(hle_u32(r3), hle_u32(r4), [](LFQueue* q) {
        // direction is a plain field, so reading it needs the lock; depth and count are atomic and
        // can be loaded without it.
        lock(q);
        uint32_t v = q->direction;
        unlock(q);
        return v;
    });
}
uint64_t cellSyncLFQueueDepth(HLE_ARGS) {
    return store_field(hle_u32(r3), hle_u32(r4), [](LFQueue* q) { return q->depth.load(); });
}
uint64_t cellSyncLFQueueSize(HLE_ARGS) {
    return store_field(hle_u32(r3), hle_u32(r4), [](LFQueue* q) { return q->count.load(); });
}

uint64_t cellSyncLFQueueClear(HLE_ARGS) {
    LFQueue* q;
    if (uint32_t e = find(hle_u32(r3), &q)) return e;
    lock(q);
    // Only the positions and the count go back to 0: the elements' bytes stay in the buffer, and
    // size, depth and direction are kept.
    q->read_pos = q->write_pos = 0;
    q->count.store(0, std::memory_order_release);
    unlock(q);
    return 0;
}
