// cellSync's reader-writer mutex over a shared guest buffer. Its counters and buffer live in a
// host entry that the record's tag names, so no host address is kept in guest memory.
#include <cstring>

#include "libs/cellSync.h"
#include "libs/hle_args.h"
#include "libs/sync_guest.h"

namespace {

constexpr uint32_t kRwmRecordBytes = 16;

// Readers and the writer each announce themselves first and look for the other side second. The
// default sequentially consistent order of these atomics means that at least one of two racing
// sides sees the other.
struct Rwm : SyncSlot {
    std::atomic<int32_t> readers{0};
    std::atomic<uint32_t> writer{0};
    std::atomic<uint64_t> span{0}; // buffer << 32 | size: one consistent pair
};

SyncTable<Rwm, SYNC_RWM_OBJECTS> g_rwms;

uint32_t span_buffer(uint64_t span) {
    return static_cast<uint32_t>(span >> 32);
}
uint32_t span_size(uint64_t span) {
    return static_cast<uint32_t>(span);
}

// The object of the record at `at`, with the other address `data` checked for the buffer's size.
uint32_t find(uint32_t at, uint32_t data, Rwm** out, uint64_t* span) {
    if (!at || !data || !vm_base || !vm_in_guest_space(at, kRwmRecordBytes)) return SYNC_ENULL;
    uint32_t tag;
    // The tag is compared as raw bytes in host order, just as Initialize stored it.
    std::memcpy(&tag, vm_base + at + SYNC_RWM_TAG_AT, 4);
    Rwm* r = g_rwms.find(at, tag);
    if (!r) return SYNC_ESTAT;
    *span = r->span.load(std::memory_order_acquire);
    // The size comes from the same load that later drives the copy, so the range checked here is
    // the range that gets copied.
    if (!vm_in_guest_space(data, span_size(*span))) return SYNC_EINVAL;
    *out = r;
    return 0;
}

// A reader counts itself in; true when no writer came meanwhile.
bool reader_in(Rwm* r) {
    // Counting in must come before the look at the writer flag; the other way round, a writer
    // could find no readers between the two steps and start copying.
    r->readers.fetch_add(1);
    if (!r->writer.load()) return true;
    // Backing out lets a writer that waits for the count to fall go on.
    r->readers.fetch_sub(1);
    return false;
}

void read_out(Rwm* r, uint64_t span, uint32_t to) {
    sync_copy_to_guest(to, vm_base + span_buffer(span), span_size(span));
    // The count falls only after the copy, since a waiting writer may overwrite the buffer as soon
    // as it reaches zero.
    r->readers.fetch_sub(1);
}

void write_in(Rwm* r, uint64_t span, uint32_t from) {
    sync_copy_to_guest(span_buffer(span), vm_base + from, span_size(span));
    // The caller must own the writer flag and have seen the readers gone; clearing it last keeps
    // readers out until the whole buffer is written.
    r->writer.store(0);
}

} // namespace

uint64_t cellSyncRwmInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5);
    if (!at || !buffer || !vm_base || !vm_in_guest_space(at, kRwmRecordBytes)) return SYNC_ENULL;
    if (!size || !vm_in_guest_space(buffer, size)) return SYNC_EINVAL;
    uint32_t tag;
    Rwm* r = g_rwms.bind(at, &tag);
    if (!r) {
        sync_table_full("cellSync", at, SYNC_RWM_OBJECTS);
        return SYNC_ENOMEM;
    }
    r->readers.store(0);
    r->writer.store(0);
    // The release store comes after the counter resets, so a find() that loads this pair also sees
    // them. Buffer 0x30001000 with size 0x40 packs to 0x3000100000000040.
    r->span.store(uint64_t{buffer} << 32 | size, std::memory_order_release);
    const uint32_t record[4] = {0, 0, size, tag};
    std::memcpy(vm_base + at, record, sizeof record);
    return 0;
}

uint64_t cellSyncRwmRead(HLE_ARGS) {
    Rwm* r;
    uint64_t span;
    if (uint32_t e = find(hle_u32(r3), hle_u32(r4), &r, &span)) return e;
    // Looking at the flag first keeps waiting readers from raising the count again and again while
    // a writer waits for it to drain.
    sync_poll([&] { return !r->writer.load() && reader_in(r); });
    read_out(r, span, hle_u32(r4));
    return 0;
}

uint64_t cellSyncRwmTryRead(HLE_ARGS) {
    Rwm* r;
    uint64_t span;
    if (uint32_t e = find(hle_u32(r3), hle_u32(r4), &r, &span)) return e;
    if (r->writer.load() || !reader_in(r)) return SYNC_EBUSY;
    read_out(r, span, hle_u32(r4));
    return 0;
}

uint64_t cellSyncRwmWrite(HLE_ARGS) {
    Rwm* r;
    uint64_t span;
    if (uint32_t e = find(hle_u32(r3), hle_u32(r4), &r, &span)) return e;
    sync_poll([&] {
        // A failed exchange writes the current value into free_, so it must start at 0 on each
        // try; a kept 1 would match the other writer's flag and succeed.
        uint32_t free_ = 0;
        return r->writer.compare_exchange_strong(free_, 1);
    });
    // The flag is already held, so newcomers back out and only readers already inside are waited
    // for.
    sync_poll([&] { return r->readers.load() <= 0; });
    write_in(r, span, hle_u32(r4));
    return 0;
}

uint64_t cellSyncRwmTryWrite(HLE_ARGS) {
    Rwm* r;
    uint64_t span;
    if (uint32_t e = find(hle_u32(r3), hle_u32(r4), &r, &span)) return e;
    uint32_t free_ = 0;
    if (!r->writer.compare_exchange_strong(free_, 1)) return SYNC_EBUSY;
    if (r->readers.load() > 0) {
        // This call may not wait for readers, so the flag goes back at once or later readers and
        // writers would stay locked out.
        r->writer.store(0);
        return SYNC_EBUSY;
    }
    write_in(r, span, hle_u32(r4));
    return 0;
}
