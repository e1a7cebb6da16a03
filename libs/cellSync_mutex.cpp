// cellSync's ticket mutex and barrier.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "host/process.h"
#include "libs/cellSync.h"
#include "libs/hle_args.h"
#include "libs/sync_guest.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// A mutex word holds the release count in its upper half and the next ticket in its lower half;
// the mutex is free when they are equal. Lock on 0x00030003 draws ticket 3 and enters at once,
// leaving 0x00030004. The next caller draws 4 and waits until an unlock makes the upper half 4.
constexpr uint32_t kTicketMask = 0xFFFF;
constexpr int kWatchLines = 400;

enum WatchOp { WATCH_INIT, WATCH_LOCK, WATCH_TRYLOCK, WATCH_UNLOCK, WATCH_OPS };
const char* const kWatchNames[WATCH_OPS] = {"INIT", "LOCK", "TRYLOCK", "UNLOCK"};
std::atomic<int> g_watch_turns[WATCH_OPS];
EnvSwitch g_trace{"SYNC_TRACE", ENV_SET};

// The address is parsed as hexadecimal, with or without 0x. An unset variable or text that is not
// a number gives 0, which watch takes as off.
uint32_t read_watch() {
    const char* v = env_get("SYNC_WATCH");
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0;
}

unsigned long tid() {
    return static_cast<unsigned long>(host_thread_id());
}

// Loads the guest word when it reports, so callers run check_word first. Each op has its own turn
// counter, so frequent locks don't use up the turns of unlocks.
void watch(WatchOp op, uint32_t m) {
    uint32_t at = env_cached<uint32_t, read_watch>();
    if (!at || at != m || !report_turn(g_watch_turns[op], kWatchLines)) return;
    std::fprintf(stderr, "[SYNCW] %s ea=0x%08X word=%08X tid=%lu\n", kWatchNames[op], m,
                 sync_be_load<uint32_t>(m), tid());
}

// Atomic words need their natural alignment on the host.
uint32_t check_word(uint32_t at, uint32_t bytes) {
    if (!at || !vm_base || !vm_in_guest_space(at, bytes)) return SYNC_ENULL;
    if (at & 3) return SYNC_EALIGN;
    return 0;
}

uint32_t release_count(uint32_t word) {
    return word >> 16;
}
uint32_t next_ticket(uint32_t word) {
    return word & kTicketMask;
}
// Wraps within the lower half: 0x0005FFFF becomes 0x00050000, with no carry into the release
// count.
uint32_t with_next_ticket(uint32_t word) {
    return (word & ~kTicketMask) | ((word + 1) & kTicketMask);
}

constexpr uint32_t kBarrierArrived = 0, kBarrierTotal = 4, kBarrierGeneration = 8, kBarrierBytes = 12;

} // namespace

uint64_t cellSyncMutexInitialize(HLE_ARGS) {
    uint32_t m = hle_u32(r3);
    if (uint32_t e = check_word(m, 4)) return e;
    watch(WATCH_INIT, m);
    uint32_t old;
    sync_be_update<uint32_t>(m, &old, [](uint32_t, uint32_t* want) { return *want = 0, true; });
    return 0;
}

uint64_t cellSyncMutexLock(HLE_ARGS) {
    uint32_t m = hle_u32(r3);
    if (uint32_t e = check_word(m, 4)) return e;
    watch(WATCH_LOCK, m);
    uint32_t old;
    sync_be_update<uint32_t>(m, &old,
                             [](uint32_t w, uint32_t* want) { return *want = with_next_ticket(w), true; });
    // The ticket is the lower half from before the exchange, so callers enter in the order in
    // which they drew.
    uint32_t ticket = next_ticket(old);
    sync_poll([&] { return release_count(sync_be_load<uint32_t>(m)) == ticket; });
    if (g_trace.on()) std::fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", m, tid(), ticket);
    return 0;
}

uint64_t cellSyncMutexTryLock(HLE_ARGS) {
    uint32_t m = hle_u32(r3);
    if (uint32_t e = check_word(m, 4)) return e;
    watch(WATCH_TRYLOCK, m);
    uint32_t seen = sync_be_load<uint32_t>(m);
    // A busy mutex is refused before a ticket is drawn: a caller that drew one and left would
    // stall those behind it, as its turn would never be released.
    if (release_count(seen) != next_ticket(seen)) return SYNC_EBUSY;
    uint32_t old;
    bool taken = sync_be_update<uint32_t>(m, &old, [seen](uint32_t w, uint32_t* want) {
        *want = with_next_ticket(w);
        return w == seen; // one exchange, no retry
    });
    if (!taken) return SYNC_EBUSY;
    if (g_trace.on()) std::fprintf(stderr, "[SYNC] TRYLOCK ea=0x%08X tid=%lu OK\n", m, tid());
    return 0;
}

uint64_t cellSyncMutexUnlock(HLE_ARGS) {
    uint32_t m = hle_u32(r3);
    if (uint32_t e = check_word(m, 4)) return e;
    watch(WATCH_UNLOCK, m);
    // Logged before the store, because afterwards the next holder may run and log its lock first.
    if (g_trace.on()) std::fprintf(stderr, "[SYNC] UNLOCK  ea=0x%08X tid=%lu\n", m, tid());
    // The release count, the word's upper half, is the holder's alone: a store, where taking a
    // ticket needs the exchange.
    uint16_t released = static_cast<uint16_t>(sync_be_load<uint16_t>(m) + 1);
    // Only the holder may call this. The two bytes at m are the big-endian word's upper half, and
    // the cast wraps 0xFFFF to 0, as tickets do.
    sync_be_store_owned<uint16_t>(m, released);
    return 0;
}

uint64_t cellSyncBarrierInitialize(HLE_ARGS) {
    uint32_t b = hle_u32(r3);
    // Only the low 16 bits count, so 0x10000 becomes a total of 0 and is refused.
    uint32_t total = static_cast<uint16_t>(r4);
    if (uint32_t e = check_word(b, kBarrierBytes)) return e;
    if (!total) return SYNC_EINVAL;
    sync_host_word(b + kBarrierArrived).store(0);
    sync_host_word(b + kBarrierTotal).store(total);
    sync_host_word(b + kBarrierGeneration).store(0);
    return 0;
}

uint64_t cellSyncBarrierNotify(HLE_ARGS) {
    uint32_t b = hle_u32(r3);
    if (uint32_t e = check_word(b, kBarrierBytes)) return e;
    // fetch_add returns the earlier count, so with a total of 3 the third arrival gets 2 + 1 = 3
    // and ends the round.
    uint32_t arrived = sync_host_word(b + kBarrierArrived).fetch_add(1) + 1;
    if (arrived >= sync_host_word(b + kBarrierTotal).load()) {
        sync_host_word(b + kBarrierArrived).store(0);
        sync_host_word(b + kBarrierGeneration).fetch_add(1);
    }
    return 0;
}

uint64_t cellSyncBarrierWait(HLE_ARGS) {
    uint32_t b = hle_u32(r3);
    if (uint32_t e = check_word(b, kBarrierBytes)) return e;
    uint32_t generation = sync_host_word(b + kBarrierGeneration).load();
    // Tested for a difference and not for a greater value, so a generation that wraps to 0 still
    // ends the wait.
    sync_poll([&] { return sync_host_word(b + kBarrierGeneration).load() != generation; });
    return 0;
}

uint64_t cellSyncBarrierTryWait(HLE_ARGS) {
    uint32_t b = hle_u32(r3);
    if (uint32_t e = check_word(b, kBarrierBytes)) return e;
    return sync_host_word(b + kBarrierArrived).load() == 0 ? 0 : SYNC_EBUSY;
}
