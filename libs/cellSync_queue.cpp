// cellSync's queue: a big-endian record whose 64-bit control word changes under the coherency
// lock, so guest code holding a reservation on its line sees each change as one store.
#include <cstdio>

#include "libs/cellSync.h"
#include "libs/hle_args.h"
#include "libs/sync_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kQueueRecordBytes = 32;
constexpr uint32_t kRecordAlign = 32;
constexpr uint32_t kBufferAlign = 16;
constexpr uint32_t kElementUnit = 16;
constexpr uint32_t kPosMask = 0x00FFFFFF;
constexpr uint32_t kBusyShift = 24;

EnvSwitch g_qtrace{"SYNC_QTRACE", ENV_SET};

// The control word as two host words: word 0 {pop_busy, write_pos}, word 1 {push_busy, count}.
struct Control {
    uint32_t pop_busy, write_pos, push_busy, count;
};
// For 0x0100000200000003 this gives pop_busy 1, write_pos 2, push_busy 0 and count 3. A busy byte
// stays set while its side copies, so at most one push and one pop or peek copy at a time.
Control split(uint64_t w) {
    uint32_t w0 = static_cast<uint32_t>(w >> 32), w1 = static_cast<uint32_t>(w);
    return {w0 >> kBusyShift, w0 & kPosMask, w1 >> kBusyShift, w1 & kPosMask};
}
uint64_t join(const Control& c) {
    uint64_t w0 = (c.pop_busy << kBusyShift) | (c.write_pos & kPosMask);
    uint64_t w1 = (c.push_busy << kBusyShift) | (c.count & kPosMask);
    return w0 << 32 | w1;
}

// The record's shape as read now: the guest may have written it since initialisation.
struct Shape {
    uint32_t size, depth, buffer;
};

uint32_t check_record(uint32_t q) {
    if (!q || !vm_base || !vm_in_guest_space(q, kQueueRecordBytes)) return SYNC_ENULL;
    if (q % kRecordAlign) return SYNC_EALIGN;
    return 0;
}

// The slot arithmetic and the copies rely on these tests: a depth from 1 up to what 24 bits hold,
// and a whole buffer in guest space. A size of 0 skips the buffer test, as nothing is copied then.
uint32_t read_shape(uint32_t q, Shape* s) {
    if (uint32_t e = check_record(q)) return e;
    s->size = sync_be_load<uint32_t>(q + SYNC_QUEUE_SIZE_AT);
    s->depth = sync_be_load<uint32_t>(q + SYNC_QUEUE_DEPTH_AT);
    uint64_t buffer = sync_be_load<uint64_t>(q + SYNC_QUEUE_BUFFER_AT);
    s->buffer = static_cast<uint32_t>(buffer);
    if (!s->depth || s->depth > kPosMask || s->size % kElementUnit || buffer >> 32) return SYNC_EINVAL;
    if (s->size && !vm_in_guest_space(s->buffer, uint64_t{s->size} * s->depth)) return SYNC_EINVAL;
    return 0;
}

enum QueueOp { QOP_PUSH, QOP_POP, QOP_PEEK };

// One try: takes a slot and sets its busy byte, or answers SYNC_EBUSY leaving the word as it was.
uint32_t take_slot(uint32_t q, const Shape& s, QueueOp op, uint32_t* slot) {
    uint64_t old;
    bool bad = false;
    bool taken = sync_be_update<uint64_t>(q, &old, [&](uint64_t w, uint64_t* want) {
        Control c = split(w);
        if (op == QOP_PUSH) {
            // The count drops as soon as a pop takes its slot, while that slot is still being
            // read, so pop_busy is added back. With depth 4, count 3 and a pop under way, 1 + 3
            // reaches 4 and the push is refused.
            if (c.push_busy || c.pop_busy + c.count >= s.depth) return false;
            // A position past the depth would put the copy outside the ring. The comma expression
            // sets bad and returns false, so the word is left alone.
            if (c.write_pos >= s.depth) return bad = true, false;
            *slot = c.write_pos;
            c.write_pos = c.write_pos + 1 == s.depth ? 0 : c.write_pos + 1;
            c.count++;
            c.push_busy = 1;
        } else {
            // A push counts its element before copying it, so a count of 1 with push_busy set has
            // nothing ready to read. The oldest slot lies count places behind write_pos: with
            // depth 4, write_pos 1 and count 2, back is 3; with write_pos 3 it is 5, which becomes
            // slot 1.
            if (c.pop_busy || c.count <= c.push_busy) return false;
            // The oldest element's slot; a division only for a record the guest damaged.
            uint32_t back = c.write_pos + s.depth - c.count;
            *slot = back < s.depth ? back : back - s.depth < s.depth ? back - s.depth : back % s.depth;
            c.pop_busy = 1;
            // A peek holds the pop side's busy byte but leaves the count, so its element stays the
            // oldest.
            if (op == QOP_POP) c.count--;
        }
        *want = join(c);
        return true;
    });
    if (bad) return SYNC_EINVAL;
    return taken ? 0 : SYNC_EBUSY;
}

// Works on the word as it is now, since the other side may have changed it during the copy, and
// drops only its own byte.
void clear_busy(uint32_t q, QueueOp op) {
    uint64_t old;
    sync_be_update<uint64_t>(q, &old, [op](uint64_t w, uint64_t* want) {
        Control c = split(w);
        (op == QOP_PUSH ? c.push_busy : c.pop_busy) = 0;
        *want = join(c);
        return true;
    });
}

// take_slot claims a slot, the copy runs outside the exchange under that claim, and clear_busy
// ends it. The tests that can fail come before the claim, so an error return leaves no busy byte
// set.
uint32_t try_op(uint32_t q, uint32_t data, QueueOp op) {
    Shape s;
    if (uint32_t e = read_shape(q, &s)) return e;
    if (!data) return SYNC_ENULL;
    if (!vm_in_guest_space(data, s.size)) return SYNC_EINVAL;
    uint32_t slot;
    if (uint32_t e = take_slot(q, s, op, &slot)) return e;
    uint32_t at = s.buffer + s.size * slot;
    if (op == QOP_PUSH)
        sync_copy_to_guest(at, vm_base + data, s.size);
    else
        sync_copy_to_guest(data, vm_base + at, s.size);
    clear_busy(q, op);
    if (g_qtrace.on()) {
        if (op == QOP_PUSH)
            std::fprintf(stderr, "[SYNCQ] push q=0x%08X pos=%u\n", q, slot);
        else
            std::fprintf(stderr, "[SYNCQ] %s q=0x%08X pos=%u\n", op == QOP_POP ? "pop " : "peek", q, slot);
    }
    return 0;
}

uint32_t blocking_op(uint32_t q, uint32_t data, QueueOp op) {
    uint32_t e;
    // SYNC_EBUSY covers full, empty and a busy byte alike, and only that is retried; a bad address
    // or shape is returned at once.
    sync_poll([&] { return (e = try_op(q, data, op)) != SYNC_EBUSY; }, SYNC_QUEUE_TRIES_PER_YIELD);
    return e;
}

// Clear waits for a busy byte to drop, then holds it set.
void hold_busy(uint32_t q, QueueOp op) {
    for (;;) {
        uint64_t old;
        if (sync_be_update<uint64_t>(q, &old, [op](uint64_t w, uint64_t* want) {
                Control c = split(w);
                uint32_t& busy = op == QOP_PUSH ? c.push_busy : c.pop_busy;
                if (busy) return false;
                busy = 1;
                *want = join(c);
                return true;
            }))
            return;
        sync_yield();
    }
}

} // namespace

uint64_t cellSyncQueueInitialize(HLE_ARGS) {
    uint32_t q = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5), depth = hle_u32(r6);
    if (!q || (size && !buffer) || !vm_base) return SYNC_ENULL;
    if (!depth || size % kElementUnit) return SYNC_EINVAL;
    if (depth > kPosMask || !vm_in_guest_space(q, kQueueRecordBytes) ||
        !vm_in_guest_space(buffer, uint64_t{size} * depth))
        return SYNC_EINVAL;
    if (q % kRecordAlign || buffer % kBufferAlign) return SYNC_EALIGN;
    // The shape goes in first and the control word is zeroed last, which leaves the queue empty
    // with both busy bytes clear.
    hle_store_be32(q + SYNC_QUEUE_SIZE_AT, size);
    hle_store_be32(q + SYNC_QUEUE_DEPTH_AT, depth);
    hle_store_be64(q + SYNC_QUEUE_BUFFER_AT, buffer);
    hle_store_be64(q + SYNC_QUEUE_RESERVED_AT, 0);
    uint64_t old;
    sync_be_update<uint64_t>(q, &old, [](uint64_t, uint64_t* want) { return *want = 0, true; });
    if (g_qtrace.on())
        std::fprintf(stderr, "[SYNCQ] init q=0x%08X buf=0x%08X size=%u depth=%u\n", q, buffer, size, depth);
    return 0;
}

uint64_t cellSyncQueuePush(HLE_ARGS) {
    return blocking_op(hle_u32(r3), hle_u32(r4), QOP_PUSH);
}
uint64_t cellSyncQueueTryPush(HLE_ARGS) {
    return try_op(hle_u32(r3), hle_u32(r4), QOP_PUSH);
}
uint64_t cellSyncQueuePop(HLE_ARGS) {
    return blocking_op(hle_u32(r3), hle_u32(r4), QOP_POP);
}
uint64_t cellSyncQueueTryPop(HLE_ARGS) {
    return try_op(hle_u32(r3), hle_u32(r4), QOP_POP);
}
uint64_t cellSyncQueuePeek(HLE_ARGS) {
    return blocking_op(hle_u32(r3), hle_u32(r4), QOP_PEEK);
}

uint64_t cellSyncQueueSize(HLE_ARGS) {
    uint32_t q = hle_u32(r3), out = hle_u32(r4);
    if (uint32_t e = check_record(q)) return e;
    if (!out || !vm_in_guest_space(out, 4)) return SYNC_ENULL;
    // An element still being pushed is counted, and one still being popped is not.
    hle_store_be32(out, split(sync_be_load<uint64_t>(q)).count);
    return 0;
}

uint64_t cellSyncQueueClear(HLE_ARGS) {
    uint32_t q = hle_u32(r3);
    if (uint32_t e = check_record(q)) return e;
    // With both bytes held no copy is under way and none can start. The order is fixed because two
    // Clears in mixed order could each hold one byte and wait for the other. The zero store then
    // frees both bytes along with the position and count.
    hold_busy(q, QOP_POP);
    hold_busy(q, QOP_PUSH);
    uint64_t old;
    sync_be_update<uint64_t>(q, &old, [](uint64_t, uint64_t* want) { return *want = 0, true; });
    return 0;
}
