/*
 * Ties guest mutex addresses to host locks in a fixed hash table and makes host threads wait on
 * them. A caller gets an entry from lwm_host_entry and hands it to the acquire and release
 * functions, which use either the entry's own semaphore or, in fast mode, an atomic state backed
 * by one shared lock. The two schemes keep separate state, so acquire and release of a mutex must
 * run in the same mode. Nothing here clears a key, so a claimed entry stays with its address.
 */
#include "libs/lwm_host.h"

#include <cstdio>

#include "host/cpu.h"
#include "libs/sys_lwmutex.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint32_t kHashFactor = 31153;
constexpr uint32_t kIndexMask = LWM_HOST_ENTRIES - 1;
static_assert((LWM_HOST_ENTRIES & kIndexMask) == 0, "the table is indexed by the hash's low bits");

LwmHostEntry g_table[LWM_HOST_ENTRIES];
LwmHostEntry g_overflow[LWM_OVERFLOW_LOCKS];
std::atomic<bool> g_claim_flag{false};
std::atomic<bool> g_full_reported{false};

// The slow path of fast mode: one lock and one wake-up for every entry.
std::mutex g_slow;
std::condition_variable g_slow_wake;

uint32_t hash(uint32_t address) { return address * kHashFactor; }

// A spin lock held for a scope, so that one thread at a time claims an entry or creates a
// semaphore.
struct ClaimFlag {
    ClaimFlag() {
        while (g_claim_flag.exchange(true, std::memory_order_acquire)) host_cpu_pause();
    }
    ~ClaimFlag() { g_claim_flag.store(false, std::memory_order_release); }
};

// The semaphore is stored before the key: whoever sees the key sees the semaphore.
void give_semaphore(LwmHostEntry* e) {
    // The caller must hold ClaimFlag, or two threads could each create a semaphore and wait on
    // different ones.
    if (!e->semaphore.load(std::memory_order_acquire)) e->semaphore.store(new LwmSemaphore, std::memory_order_release);
}

int64_t deadline_of(uint32_t limit_ms) {
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    return limit_ms == LWM_NO_LIMIT ? LV2_DEADLINE_NEVER : lv2_deadline_from_us(uint64_t{limit_ms} * 1000);
}

bool semaphore_take(LwmSemaphore* s, uint32_t limit_ms) {
    std::unique_lock<std::mutex> held(s->lock);
    if (!lv2_wait_until(s->posted, held, deadline_of(limit_ms), [&] { return s->count > 0; })) return false;
    s->count = 0;
    return true;
}

bool semaphore_try(LwmSemaphore* s) {
    std::lock_guard<std::mutex> held(s->lock);
    if (!s->count) return false;
    s->count = 0;
    return true;
}

void semaphore_post(LwmSemaphore* s) {
    {
        std::lock_guard<std::mutex> held(s->lock);
        // The count stays at 0 or 1, so two posts in a row let only one taker through.
        if (s->count) return;
        s->count = 1;
    }
    s->posted.notify_one();
}

// State 0 is free, 1 is held, and 2 is held with possible waiters.
bool state_take(LwmHostEntry* e) {
    int32_t free = 0;
    return e->state.compare_exchange_strong(free, 1, std::memory_order_acquire);
}

bool slow_acquire(LwmHostEntry* e, uint32_t limit_ms) {
    if (state_take(e)) return true;
    std::unique_lock<std::mutex> held(g_slow);
    // The 2 makes the holder's quick release fail and sends it to g_slow. That lock is held here
    // until the wait begins, so the release cannot miss this waiter. If the old state was 0, the
    // caller now owns the lock with state 2, which costs one slow release.
    if (e->state.exchange(2, std::memory_order_acquire) == 0) return true;
    e->waiters++;
    if (!lv2_wait_until(g_slow_wake, held, deadline_of(limit_ms), [&] { return e->tokens >= 1; })) {
        // After a timeout the state stays 2; a later release finds no waiter to serve and sets it
        // to 0.
        e->waiters--;
        return false;
    }
    e->waiters--;
    e->tokens--;
    // The last waiter took the last hand-over: the next unlock can take the quick path again.
    if (e->waiters == 0 && e->tokens == 0) e->state.store(1, std::memory_order_relaxed);
    return true;
}

void slow_release(LwmHostEntry* e) {
    int32_t locked = 1;
    if (e->state.compare_exchange_strong(locked, 0, std::memory_order_release)) return;
    {
        std::lock_guard<std::mutex> held(g_slow);
        // With a waiter still unserved, ownership passes on as a token and the state stays
        // nonzero, so state_take cannot slip in. With 2 waiters and 1 token, a second token is
        // added; with 2 and 2, the state would go to 0.
        if (e->tokens < e->waiters) {
            e->tokens++;
        } else {
            e->state.store(0, std::memory_order_release);
            return;
        }
    }
    // Waking just one could pick a thread waiting for another entry and lose the wake-up.
    g_slow_wake.notify_all();  // every waiter checks the tokens of its own entry
}

// Different addresses may get the same entry here, so unrelated mutexes can block each other. The
// message is printed once.
LwmHostEntry* overflow_entry(uint32_t address) {
    if (!g_full_reported.exchange(true))
        std::fprintf(stderr, "[LWM] host table full (%u entries): further mutexes share %u overflow locks\n",
                     LWM_HOST_ENTRIES, LWM_OVERFLOW_LOCKS);
    LwmHostEntry* e = &g_overflow[(hash(address) >> 16) % LWM_OVERFLOW_LOCKS];
    if (!e->semaphore.load(std::memory_order_acquire)) {
        ClaimFlag flag;
        give_semaphore(e);
    }
    return e;
}

// Probes from the address's hash; `claim` takes the first free entry on the way.
LwmHostEntry* probe(uint32_t address, bool claim) {
    // Key 0 marks a free entry, so address 0 cannot be looked up.
    if (!address) return nullptr;
    uint32_t start = hash(address);
    for (uint32_t n = 0; n < LWM_HOST_ENTRIES; n++) {
        LwmHostEntry* e = &g_table[(start + n) & kIndexMask];
        uint32_t key = e->key.load(std::memory_order_acquire);
        if (key == address) return e;
        if (key != 0) continue;
        // Claims fill the first gap on the probe path, so a gap proves the address is absent.
        if (!claim) return nullptr;
        ClaimFlag flag;
        // Read again under the flag, since another thread may have filled the entry meanwhile. If
        // it did so for a different address, the probe moves on to the next entry.
        key = e->key.load(std::memory_order_acquire);
        if (key == 0) {
            give_semaphore(e);
            e->key.store(address, std::memory_order_release);
            return e;
        }
        if (key == address) return e;  // another thread claimed it for the same record
    }
    return claim ? overflow_entry(address) : nullptr;
}

} // namespace

bool lwm_fast_mode_read() { return env_rule_holds(env_get("PS3_LWM_FAST"), ENV_NOT_0); }

LwmHostEntry* lwm_host_entry(uint32_t address) { return probe(address, true); }
LwmHostEntry* lwm_host_entry_find(uint32_t address) { return probe(address, false); }

bool lwm_try_acquire(LwmHostEntry* e) {
    return lwm_fast_mode() ? state_take(e) : semaphore_try(e->semaphore.load(std::memory_order_acquire));
}

bool lwm_acquire(LwmHostEntry* e, uint32_t limit_ms) {
    return lwm_fast_mode() ? slow_acquire(e, limit_ms)
                           : semaphore_take(e->semaphore.load(std::memory_order_acquire), limit_ms);
}

void lwm_release(LwmHostEntry* e) {
    if (lwm_fast_mode()) slow_release(e);
    else semaphore_post(e->semaphore.load(std::memory_order_acquire));
}

// Counts fast-mode waiters only. An address served by an overflow lock is not found in the table
// and gives 0.
int32_t lwm_slow_waiters(uint32_t record) {
    LwmHostEntry* e = lwm_host_entry_find(record);
    if (!e) return 0;
    std::lock_guard<std::mutex> held(g_slow);
    return e->waiters;
}
