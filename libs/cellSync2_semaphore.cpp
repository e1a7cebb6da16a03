// cellSync2's counting semaphore: a count with a maximum, guarded by a host mutex.
#include <condition_variable>
#include <mutex>

#include "libs/cellSync2_records.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kSem2AttributeVersion = 32, kAttributeMaxAt = 4;

// lock guards count and max. Init sets count no higher than max and Release stops there, so count
// stays within 0 to max.
struct Sem2 : SyncSlot {
    std::mutex lock;
    std::condition_variable posted;
    uint32_t count = 0, max = 0;
};

SyncTable<Sem2, SYNC2_OBJECTS> g_sems;

uint32_t find(uint32_t at, Sem2** s) {
    return sync2_find(g_sems, at, SYNC2_SEM_BYTES, SYNC2_SEM_TAG_AT, s);
}

// `count` waits, each with the whole time-out; counts taken before a failed wait are kept.
uint32_t acquire(uint32_t at, uint32_t count, Sync2Deadline (*deadline)(uint64_t), uint64_t timeout_us,
                 uint32_t missed) {
    Sem2* s;
    if (uint32_t e = find(at, &s)) return e;
    // The mutex is dropped between units, so other callers can take or release units in between. A
    // count of 0 returns success once the record is found.
    for (uint32_t i = 0; i < count; i++) {
        std::unique_lock<std::mutex> hold(s->lock);
        // A deadline is a fixed point in time, so it is worked out afresh in each turn: a count of
        // 3 with 1000 microseconds can wait about 3000 in all.
        Sync2Deadline d = deadline(timeout_us);
        auto posted = [s] { return s->count > 0; };
        if (!d.limited)
            s->posted.wait(hold, posted);
        else if (!s->posted.wait_until(hold, d.at, posted))
            return missed;
        s->count--;
    }
    return 0;
}

Sync2Deadline waiting(uint64_t us) {
    return sync2_deadline(us, true);
}
// wait_until tests the predicate before it sleeps, so a deadline of now still takes a unit that is
// there and otherwise gives up without a real wait.
Sync2Deadline at_once(uint64_t) {
    return {true, std::chrono::steady_clock::now()};
}

} // namespace

uint64_t cellSync2SemaphoreAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_base || !vm_in_guest_space(at, 8)) return SYNC2_ENULL;
    sync2_put(at, kSem2AttributeVersion);
    sync2_put(at + kAttributeMaxAt, SYNC2_SEMAPHORE_MAX);
    return 0;
}

uint64_t cellSync2SemaphoreInit(HLE_ARGS) {
    uint32_t at = hle_u32(r3), initial = hle_u32(r4), attribute = hle_u32(r5);
    if (!at || !vm_base || !vm_in_guest_space(at, SYNC2_SEM_BYTES)) return SYNC2_ENULL;
    if (attribute && !vm_in_guest_space(attribute, 8)) return SYNC2_ENULL;
    // The word is read in the same host byte order in which the attribute's initialiser stored it.
    uint32_t max = attribute ? sync2_word(attribute + kAttributeMaxAt) : SYNC2_SEMAPHORE_MAX;
    // What a host semaphore refuses to be made with.
    if (!max || max > SYNC2_SEMAPHORE_MAX || initial > max) return SYNC2_ESTAT;
    Sem2* s = sync2_bind(g_sems, at, SYNC2_SEM_BYTES, SYNC2_SEM_TAG_AT);
    if (!s) return SYNC2_ENOMEM;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->count = initial;
        s->max = max;
    }
    // Threads asleep on this entry must retest against the new count, which may let several
    // through.
    s->posted.notify_all();
    sync2_put(at + SYNC2_SEM_INITIAL_AT, initial);
    sync2_put(at + SYNC2_SEM_MAX_AT, max);
    return 0;
}

uint64_t cellSync2SemaphoreAcquire(HLE_ARGS) {
    return acquire(hle_u32(r3), hle_u32(r4), waiting, r5, SYNC2_ETIMEDOUT);
}

uint64_t cellSync2SemaphoreTryAcquire(HLE_ARGS) {
    return acquire(hle_u32(r3), hle_u32(r4), at_once, 0, SYNC2_EBUSY);
}

uint64_t cellSync2SemaphoreRelease(HLE_ARGS) {
    Sem2* s;
    if (uint32_t e = find(hle_u32(r3), &s)) return e;
    uint32_t count = hle_u32(r4);
    // One unit and one wake per turn, so a release of 2 can free two waiters. With max 5 and count
    // 4, a release of 3 stops at 5 and still returns 0.
    for (uint32_t i = 0; i < count; i++) {
        std::lock_guard<std::mutex> hold(s->lock);
        if (s->count >= s->max) break; // past the maximum a release changes nothing
        s->count++;
        s->posted.notify_one();
    }
    return 0;
}

uint64_t cellSync2SemaphoreGetValue(HLE_ARGS) {
    uint32_t out = hle_u32(r4);
    if (!hle_u32(r3) || !out || !vm_base || !vm_in_guest_space(out, 4)) return SYNC2_ENULL;
    Sem2* s;
    if (uint32_t e = find(hle_u32(r3), &s)) return e;
    uint32_t count;
    {
        // count is a plain integer, so it is copied under the lock; the guest store comes after
        // the lock is dropped.
        std::lock_guard<std::mutex> hold(s->lock);
        count = s->count;
    }
    hle_store_be32(out, count);
    return 0;
}
