/*
 * Serialises SPU contexts that run on separate host threads by handing one token round a ring of
 * slots. Entering gives a context a slot and blocks until the token is its own; it then counts its
 * steps, brackets its waits with block and resume, and finally leaves. One mutex guards the slots,
 * the holder and the grant time, and one condition variable wakes the waiters, each of which
 * checks whether it may go on. A context that found no free slot runs on outside the ring.
 */
#include "spu/lockstep.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint64_t kStarvationNs = 5000000000ull;
constexpr int kStarvationLines = 10, kRingFullLines = 4;

// UNKNOWN means the environment has not been read yet; COMPUTING means one thread is reading it
// while others spin in armed().
enum Armed { ARMED_UNKNOWN, ARMED_COMPUTING, ARMED_OFF, ARMED_ON };

// active marks a slot in use; runnable is 0 while its context is blocked, so that the ring walk
// skips it.
struct Slot {
    SpuContext* ctx;
    int32_t active;
    int32_t runnable;
};

struct Lockstep {
    std::atomic<int> armed{ARMED_UNKNOWN};
    uint64_t quantum = SPU_LOCKSTEP_QUANTUM_DEFAULT;
    std::mutex lock;
    std::condition_variable token_cv;
    Slot slots[SPU_LOCKSTEP_SLOTS] = {};
    // High-water mark: leaving clears active but does not lower this, and a later enter reuses the
    // hole.
    int used = 0;
    SpuContext* holder = nullptr;
    uint64_t granted_ns = 0;
    uint64_t passes = 0;
    std::atomic<int> starvation_lines{0}, ring_full_lines{0};
};
Lockstep g_ls;

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void compute_armed() {
    const char* v = env_get("SPU_LOCKSTEP");
    bool on = env_rule_holds(v, ENV_SET_NOT_0);
    const char* q = env_get("SPU_LOCKSTEP_QUANTUM");
    uint64_t quantum = SPU_LOCKSTEP_QUANTUM_DEFAULT;
    if (env_rule_holds(q, ENV_SET_NONEMPTY)) {
        // Text with no number parses as 0, which becomes 1: the token is then offered after each
        // step.
        quantum = std::strtoull(q, nullptr, 10);
        if (quantum == 0) quantum = 1;
    }
    g_ls.quantum = quantum;
    if (on) {
        std::fprintf(stderr, "[lockstep] ARMED quantum=%llu (SPU_LOCKSTEP=1; unset to disable)\n",
                     static_cast<unsigned long long>(quantum));
        std::fflush(stderr);
    }
    // Stored last and with release, so that a thread which loads ARMED_ON with acquire also sees
    // the quantum written above.
    g_ls.armed.store(on ? ARMED_ON : ARMED_OFF, std::memory_order_release);
}

bool armed() {
    int a = g_ls.armed.load(std::memory_order_acquire);
    if (a == ARMED_ON) return true;
    if (a == ARMED_OFF) return false;
    int expected = ARMED_UNKNOWN;
    // The compare-and-swap lets one thread compute; the losers spin until it publishes ON or OFF.
    if (g_ls.armed.compare_exchange_strong(expected, ARMED_COMPUTING)) compute_armed();
    while ((a = g_ls.armed.load(std::memory_order_acquire)) == ARMED_COMPUTING) {
    }
    return a == ARMED_ON;
}

Slot* slot_of(SpuContext* ctx) {
    for (int i = 0; i < g_ls.used; i++)
        if (g_ls.slots[i].active && g_ls.slots[i].ctx == ctx) return &g_ls.slots[i];
    return nullptr;
}

// The next active and runnable slot after `from` in ring order, not `from` itself.
Slot* next_runnable(const Slot* from) {
    // With used = 4 and `from` at slot 2 the walk visits 3, 0 and 1, which makes the turns
    // round-robin.
    int a = static_cast<int>(from - g_ls.slots);
    for (int k = 1; k < g_ls.used; k++) {
        Slot& s = g_ls.slots[(a + k) % g_ls.used];
        if (s.active && s.runnable) return &s;
    }
    return nullptr;
}

// Waits until `ctx` holds the token (or nobody does), then takes it. Lock held.
void take_token(std::unique_lock<std::mutex>& held, SpuContext* ctx) {
    g_ls.token_cv.wait(held, [ctx] { return g_ls.holder == nullptr || g_ls.holder == ctx; });
    uint64_t now = now_ns();
    // The mark was set on entry or by pass(), so for a resumed context the sum also covers the
    // time it spent blocked.
    ctx->lockstep_wait_ns += now - ctx->lockstep_mark_ns;
    g_ls.holder = ctx;
    g_ls.granted_ns = now;
}

void give(Slot* to) {
    g_ls.holder = to ? to->ctx : nullptr;
    g_ls.granted_ns = now_ns();
    // All waiters share one condition variable, so waking just one could pick a context that is
    // not the new holder.
    g_ls.token_cv.notify_all();
}

// Passes the token on from `ctx`, marking it runnable or not. Lock held. True when another
// context took it.
bool pass(SpuContext* ctx, int32_t runnable) {
    Slot* a = slot_of(ctx);
    uint64_t now = now_ns();
    if (g_ls.holder == ctx && a) {
        bool other = false;
        for (int i = 0; i < g_ls.used && !other; i++) other = g_ls.slots[i].active && &g_ls.slots[i] != a;
        // Measured when the holder passes the token on, and only with another active slot, since a
        // lone context keeps nobody waiting.
        if (other && now - g_ls.granted_ns > kStarvationNs && report_turn(g_ls.starvation_lines, kStarvationLines)) {
            std::fprintf(stderr, "[lockstep] STARVATION token held >5s by spu=%X pc=0x%05X (pass #%llu)\n",
                         ctx->spu_id, ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(g_ls.passes));
            std::fflush(stderr);
        }
    }
    ctx->lockstep_mark_ns = now;
    if (!a) {
        if (g_ls.holder == ctx) g_ls.holder = nullptr;
        return false;
    }
    a->runnable = runnable;
    if (g_ls.holder != ctx) return false;
    if (Slot* next = next_runnable(a)) {
        g_ls.passes++;
        give(next);
        return true;
    }
    // No notify is needed: whoever waits in take_token() is active and runnable, so
    // next_runnable() would have found it.
    g_ls.holder = nullptr;
    return false;
}

} // namespace

bool spu_lockstep_enabled() { return armed(); }

void spu_lockstep_enter(SpuContext* ctx) {
    if (!armed()) return;
    std::unique_lock<std::mutex> held(g_ls.lock);
    ctx->lockstep_steps = 0;
    ctx->lockstep_mark_ns = now_ns();
    Slot* s = nullptr;
    for (int i = 0; i < g_ls.used && !s; i++)
        if (!g_ls.slots[i].active) s = &g_ls.slots[i];
    if (!s && g_ls.used < SPU_LOCKSTEP_SLOTS) s = &g_ls.slots[g_ls.used++];
    if (!s) {
        if (report_turn(g_ls.ring_full_lines, kRingFullLines))
            std::fprintf(stderr, "[lockstep] WARNING ring full -- spu=%X runs UNGATED\n", ctx->spu_id);
        return;
    }
    *s = {ctx, 1, 1};
    if (g_ls.holder == ctx) return;
    take_token(held, ctx);
}

void spu_lockstep_leave(SpuContext* ctx) {
    if (!armed()) return;
    std::lock_guard<std::mutex> held(g_ls.lock);
    Slot* s = slot_of(ctx);
    if (!s) return;
    if (g_ls.holder == ctx) {
        Slot* next = next_runnable(s);
        s->active = 0;
        if (next) give(next);
        else g_ls.holder = nullptr;
        if (!next) g_ls.token_cv.notify_all();
        return;
    }
    s->active = 0;
}

void spu_lockstep_quantum(SpuContext* ctx) {
    if (!armed()) return;
    // Counted before the lock is taken, so the mutex costs once per quantum: with the default
    // 0x10000, on each 65536th step.
    if (++ctx->lockstep_steps < g_ls.quantum) return;
    ctx->lockstep_steps = 0;
    std::unique_lock<std::mutex> held(g_ls.lock);
    if (!slot_of(ctx)) return;  // ungated
    pass(ctx, 1);
    // If pass() found nobody else, the holder is null and this returns at once with a new grant
    // time; otherwise it waits for the token to come round.
    take_token(held, ctx);
}

void spu_lockstep_block(SpuContext* ctx) {
    if (!armed()) return;
    std::lock_guard<std::mutex> held(g_ls.lock);
    pass(ctx, 0);
}

void spu_lockstep_resume(SpuContext* ctx) {
    if (!armed()) return;
    std::unique_lock<std::mutex> held(g_ls.lock);
    Slot* s = slot_of(ctx);
    if (!s) return;  // ungated
    // Must come before the wait: the ring walk skips a slot that is not runnable, so the token
    // would not be handed here.
    s->runnable = 1;
    take_token(held, ctx);
}

void spu_lockstep_rearm() {
    std::lock_guard<std::mutex> held(g_ls.lock);
    for (Slot& s : g_ls.slots) s = {};
    g_ls.used = 0;
    g_ls.holder = nullptr;
    g_ls.armed.store(ARMED_UNKNOWN, std::memory_order_release);
}

const SpuContext* spu_lockstep_holder() {
    std::lock_guard<std::mutex> held(g_ls.lock);
    // A snapshot: the token may move as soon as the lock is released.
    return g_ls.holder;
}

int spu_lockstep_active() {
    std::lock_guard<std::mutex> held(g_ls.lock);
    int n = 0;
    for (int i = 0; i < g_ls.used; i++) n += g_ls.slots[i].active;
    return n;
}
