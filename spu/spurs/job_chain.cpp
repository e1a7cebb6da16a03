/*
 * Keeps job chains and job guards by guest address and has a chain's command list walked on a host
 * thread. Create fills a registry record; Run and Kick both end in run, which claims the record's
 * running flag and hands the slot to start_walk; spurs_chain_walk_ended clears the flag and wakes
 * Join. Guards hold back a walker in spurs_job_guard_wait_pass until enough Notify calls have
 * come. Separate locks cover the registry, the guards and the walk wake-ups. Releasing an instance
 * takes the registry lock and then the guard lock, so nothing may take them the other way round.
 */
#include "spu/spurs/job_chain.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "host/thread.h"
#include "spu/spurs/job_guest.h"
#include "spu/spurs/job_prof.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"

namespace {

using namespace spurs;

constexpr int kCreateDumps = 3;
constexpr int kDumpCommands = 16;
constexpr uint32_t kDumpedEntryLimit = 0x10000000;
constexpr uint32_t kRunDumps = 3;
constexpr int kRunLines = 16;
constexpr int kCallLines = 8;
constexpr uint32_t kTraceRun = 14;

std::mutex g_registry_lock;
// Never freed: pooled chain threads wait on their records' events until the process ends.
SpursJobChainRecord* g_chunks[SPURS_CHAIN_CHUNKS];
std::atomic<uint32_t> g_slots{0}; // slots handed out; chunks up to here exist
SpursJobGuardRecord g_guards[SPURS_JOB_GUARDS];
std::mutex g_guard_lock;
// A walker waiting at a closed guard is woken by the Notify that opens it: a poll's sleep would
// hold the chain, and the frame that joins it, for up to a poll's length after the guest's notify.
std::condition_variable g_guard_notified;

std::atomic<uint32_t> g_guard_polls{20000};
std::atomic<uint32_t> g_guard_poll_ms{1};
// Counted from the moment a Join first sees the shutdown flag, not from the start of the Join;
// without a shutdown a Join has no limit.
std::atomic<uint32_t> g_join_ms{10000};

// A Join sleeps until a walk ends or a shutdown is asked for instead of spinning on the running
// flag: the game's main thread joins its chain every frame, and a spin there takes a processor.
// Both changes are made under the lock, so a Join that has just tested the flags cannot miss them.
// Never destroyed: pooled chain threads may still end a walk while the process exits.
struct WalkWake {
    std::mutex lock;
    std::condition_variable ended;
};
WalkWake& walk_wake() {
    static WalkWake* w = new WalkWake;
    return *w;
}
// A bound on each sleep, so that a flag changed without the lock (a test's seam) is still seen.
constexpr auto kJoinRecheck = std::chrono::milliseconds(50);

void store_and_wake(std::atomic<uint32_t>& flag, uint32_t value) {
    {
        std::lock_guard<std::mutex> hold(walk_wake().lock);
        flag.store(value, std::memory_order_release);
    }
    // One condition variable serves all chains, so every sleeping Join is woken and tests its own
    // record again. The lock is released first, or the woken threads would run straight into it.
    walk_wake().ended.notify_all();
}

std::atomic<int> g_create_calls{0}, g_createwa_calls{0}, g_run_lines{0}, g_shutdown_lines{0}, g_join_lines{0},
    g_error_lines{0}, g_notify_lines{0};

void command_dump(const char* name, uint32_t list) {
    std::string s;
    char item[48];
    std::snprintf(item, sizeof item, "[cellSpurs] %s chain@0x%08X commands:", name, list);
    s = item;
    int i = 0;
    // Commands are 8 bytes apart, so the third is read at list + 16. A zero command is still
    // printed and then ends the dump. The text goes out in one write so that other threads' lines
    // do not split it.
    for (; i < kDumpCommands; i++) {
        uint32_t at = list + 8 * i;
        uint64_t c = guest64(at);
        std::snprintf(item, sizeof item, "\n    [%2d] 0x%016llX", i, static_cast<unsigned long long>(c));
        s += item;
        if (c == 0) {
            s += " (halt/empty)";
            break;
        }
    }
    s += '\n';
    std::fputs(s.c_str(), stdout);
}

SpursJobChainRecord* record_at(uint32_t slot) {
    return &g_chunks[slot / SPURS_CHAIN_CHUNK][slot % SPURS_CHAIN_CHUNK];
}

// Under the registry lock: the slot holding `chain`, or -1.
int32_t find_locked(uint32_t chain) {
    uint32_t n = g_slots.load(std::memory_order_relaxed);
    for (uint32_t s = 0; s < n; s++)
        if (record_at(s)->chain.load(std::memory_order_relaxed) == chain) return static_cast<int32_t>(s);
    return -1;
}

// A record is never given up (chains are never unregistered), so the registry grows by chunks of
// records that do not move: a slot stays valid for every thread that holds it.
void register_chain(uint32_t instance, uint32_t chain, uint32_t list, uint32_t size, uint32_t grab,
                    const char* name) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    int32_t slot = find_locked(chain);
    // Creating a chain again at the same address reuses its slot and resets its settings, run
    // count and shutdown flag. The running flag and the kick event are left alone, since a walk or
    // a pooled thread may still be using them.
    if (slot < 0) {
        uint32_t n = g_slots.load(std::memory_order_relaxed);
        // A full registry only prints: both Create calls still answer 0, and a later Run reports
        // the chain as unknown.
        if (n == SPURS_CHAIN_CHUNK * SPURS_CHAIN_CHUNKS) {
            std::printf("[cellSpurs] %s: registry full\n", name);
            return;
        }
        // n is a multiple of the chunk size exactly when the last chunk is full or none exists
        // yet. The chunk is in place before the release store of g_slots, so a thread that reads
        // the count without the lock never meets a null chunk.
        if (n % SPURS_CHAIN_CHUNK == 0)
            g_chunks[n / SPURS_CHAIN_CHUNK] = new SpursJobChainRecord[SPURS_CHAIN_CHUNK];
        slot = static_cast<int32_t>(n);
        g_slots.store(n + 1, std::memory_order_release);
    }
    SpursJobChainRecord* r = record_at(static_cast<uint32_t>(slot));
    r->list.store(list, std::memory_order_relaxed);
    r->desc_size.store(size, std::memory_order_relaxed);
    r->max_grab.store(grab, std::memory_order_relaxed);
    r->run_count.store(0, std::memory_order_relaxed);
    r->shutdown.store(0, std::memory_order_relaxed);
    r->instance.store(instance, std::memory_order_relaxed);
    // Stored last with release: Join reads this address without the lock, and a thread that sees
    // it also sees the fields above.
    r->chain.store(chain, std::memory_order_release);
}

bool pooled_threads() {
    // Decided once, at the first call. The delay setting rules pooling out because only
    // one_shot_chain_thread applies it.
    static const bool pooled = [] {
        const char* pool = env_get("PS3_SCHED_JCPOOL");
        return sched_enabled() && !(pool && pool[0] == '0') && !env_get("SPURS_JC_DELAY");
    }();
    return pooled;
}

struct ChainThread {
    int32_t slot;
};

void declare_chain_thread() {
    sched_apply_thread_policy(SCHED_ROLE_SPURS, 0, "spurs-chain");
}

void pooled_chain_thread(void* arg) {
    int32_t slot = static_cast<ChainThread*>(arg)->slot;
    delete static_cast<ChainThread*>(arg);
    declare_chain_thread();
    SpursAutoResetEvent* kick = spurs_chain_record(slot)->kick.load(std::memory_order_acquire);
    // start_walk may set the event before this thread first waits, so a set has to last until it
    // is taken. The loop never returns: the thread serves this one slot for the rest of the
    // process.
    for (;;) {
        kick->wait();
        spurs_job_list_walker(slot);
    }
}

void one_shot_chain_thread(void* arg) {
    int32_t slot = static_cast<ChainThread*>(arg)->slot;
    delete static_cast<ChainThread*>(arg);
    declare_chain_thread();
    if (const char* d = env_get("SPURS_JC_DELAY"); d && *d)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
    spurs_job_list_walker(slot);
}

// The caller must have set running to 1, which keeps a second thread from creating another event
// for the same record.
void start_walk(int32_t slot, SpursJobChainRecord* r) {
    if (pooled_threads()) {
        if (SpursAutoResetEvent* kick = r->kick.load(std::memory_order_acquire)) {
            kick->set();
            return;
        }
        auto* kick = new SpursAutoResetEvent;
        // Stored before the thread starts, because pooled_chain_thread loads it from the record
        // and waits on it at once.
        r->kick.store(kick, std::memory_order_release);
        if (host_thread_start_detached(pooled_chain_thread, new ChainThread{slot}, SPURS_CHAIN_STACK,
                                       "spurs-chain")) {
            kick->set();
            return;
        }
        // Taken out of the record before it is deleted, or the next run would set a dead event.
        // This walk falls back to a one-shot thread, and the next run tries pooling again.
        r->kick.store(nullptr, std::memory_order_release);
        delete kick;
    }
    // With no thread at all the walk counts as ended: left at 1, the flag would turn away each
    // later Run and keep a Join waiting.
    if (!host_thread_start_detached(one_shot_chain_thread, new ChainThread{slot}, SPURS_CHAIN_STACK,
                                    "spurs-chain"))
        spurs_chain_walk_ended(r);
}

uint32_t run(uint32_t chain, const char* name) {
    static const bool suppressed = env_get("PS3_NO_JOBCHAIN") != nullptr;
    int32_t slot = spurs_chain_slot(chain);
    if (slot < 0) {
        std::printf("[cellSpurs] %s(jc=0x%08X) -- UNKNOWN chain (no Create seen)\n", name, chain);
        return 0;
    }
    SpursJobChainRecord* r = spurs_chain_record(slot);
    uint32_t runs = r->run_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t list = r->list.load(std::memory_order_relaxed);
    if (runs <= kRunDumps && report_turn(g_run_lines, kRunLines)) {
        std::printf("[cellSpurs] %s(jc=0x%08X) run#%u entry=0x%08X\n", name, chain, runs, list);
        command_dump(name, list);
    }
    // An entry of 0 is accepted by both Create calls and stops here, before the running flag is
    // claimed.
    if (suppressed || list == 0) return 0;
    if (sched_trace_on.load(std::memory_order_relaxed)) sched_trace(kTraceRun, static_cast<uint32_t>(slot));
    if (spurs_prof_on()) r->kick_ns.store(spurs_prof_now(), std::memory_order_relaxed);
    uint32_t idle = 0;
    // Only the call that turns 0 into 1 starts a walk; with one already running the call answers 0
    // and starts nothing.
    if (!r->running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return 0;
    // Cleared after the claim, so a Run that is turned away does not cancel a shutdown meant for
    // the current walk, and before start_walk, so the new walk does not begin with an old request.
    r->shutdown.store(0, std::memory_order_release);
    start_walk(slot, r);
    return 0;
}

} // namespace

void spurs_chain_walk_ended(SpursJobChainRecord* r) {
    store_and_wake(r->running, 0);
}

SpursJobChainRecord* spurs_chain_record(int32_t slot) {
    // -1, the answer of spurs_chain_slot for an unknown chain, gives null, so the two can be
    // nested as Shutdown does. The acquire pairs with the release in register_chain, which makes
    // the chunk pointer visible.
    if (slot < 0 || static_cast<uint32_t>(slot) >= g_slots.load(std::memory_order_acquire)) return nullptr;
    return record_at(static_cast<uint32_t>(slot));
}

int32_t spurs_chain_slot(uint32_t chain) {
    // The lock is not recursive: code that already holds it calls find_locked instead.
    std::lock_guard<std::mutex> hold(g_registry_lock);
    return find_locked(chain);
}

void spurs_chain_set_limits(uint32_t guard_polls, uint32_t join_ms, uint32_t guard_poll_ms) {
    g_guard_polls.store(guard_polls);
    g_guard_poll_ms.store(guard_poll_ms);
    g_join_ms.store(join_ms);
}

uint32_t spurs_chain_guard_polls() {
    return g_guard_polls.load(std::memory_order_relaxed);
}

std::chrono::milliseconds spurs_chain_guard_poll() {
    return std::chrono::milliseconds(g_guard_poll_ms.load(std::memory_order_relaxed));
}

uint32_t _cellSpursJobChainAttributeInitialize(uint32_t jm_revision, uint32_t sdk_revision, uint32_t attr,
                                               uint32_t entry, uint32_t size_desc, uint32_t max_grab,
                                               uint32_t priorities, uint32_t max_contention) {
    if (!attr || !in_guest(attr, SPURS_CHAIN_ATTRIBUTE_SIZE)) return CHAIN_ENULL;
    zero_bytes(attr, SPURS_CHAIN_ATTRIBUTE_SIZE);
    hle_store_be32(attr + JCA_JM_REVISION, jm_revision);
    hle_store_be32(attr + JCA_SDK_REVISION, sdk_revision);
    hle_store_be32(attr + JCA_ENTRY, entry);
    // Both sizes keep their low 16 bits: 0x10080 is stored as 0x0080. The log line masks them the
    // same way to show what was stored.
    store<uint16_t>(attr + JCA_SIZE_DESC, static_cast<uint16_t>(size_desc));
    store<uint16_t>(attr + JCA_MAX_GRAB, static_cast<uint16_t>(max_grab));
    // Null or out-of-range priorities are no error: the eight bytes stay 0.
    if (priorities && in_guest(priorities, 8)) store_bytes(attr + JCA_PRIORITIES, vm_base + priorities, 8);
    hle_store_be32(attr + JCA_MAX_CONTENTION, max_contention);
    std::printf("[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u "
                "maxCont=%u)\n",
                attr, entry, size_desc & 0xFFFF, max_grab & 0xFFFF, max_contention);
    return 0;
}

uint32_t cellSpursJobChainAttributeSetName(uint32_t attr, uint32_t name) {
    if (!attr || !in_guest(attr, SPURS_CHAIN_ATTRIBUTE_SIZE)) return CHAIN_ENULL;
    // Only the address is kept. Create reads the text from it later, so the string has to stay in
    // place until then.
    hle_store_be32(attr + JCA_NAME, name);
    std::string text = name && in_guest(name, 1)
                           ? std::string(reinterpret_cast<const char*>(vm_base + name),
                                         strnlen(reinterpret_cast<const char*>(vm_base + name), 64))
                           : "-";
    std::printf("[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr, text.c_str());
    return 0;
}

uint32_t cellSpursCreateJobChainWithAttribute(uint32_t instance, uint32_t chain, uint32_t attr) {
    if (!instance || !chain || !attr || !in_guest(attr, SPURS_CHAIN_ATTRIBUTE_SIZE)) return CHAIN_ENULL;
    const uint32_t entry = load32(attr + JCA_ENTRY);
    const uint32_t size = load16(attr + JCA_SIZE_DESC), grab = load16(attr + JCA_MAX_GRAB);
    const uint32_t name = load32(attr + JCA_NAME);
    // Calls 0 to 2 dump, call 3 prints the notice, later ones do neither.
    int call = g_createwa_calls.fetch_add(1, std::memory_order_relaxed);
    if (call < kCreateDumps) {
        std::string s;
        char item[64];
        std::snprintf(item, sizeof item, "[cellSpurs] CreateJobChainWA jc=0x%08X attr=0x%08X raw:", chain,
                      attr);
        s = item;
        for (uint32_t i = 0; i < 16; i++) {
            if (i % 4 == 0) {
                std::snprintf(item, sizeof item, "\n    +%02X:", 4 * i);
                s += item;
            }
            std::snprintf(item, sizeof item, " %08X", guest32(attr + 4 * i));
            s += item;
        }
        std::printf("%s\n", s.c_str());
        if (entry > 0 && entry <= 0x0FFFFFFF) command_dump("CreateJobChainWA", entry);
    } else if (call == kCreateDumps) {
        std::printf("[cellSpurs] CreateJobChainWA raw dumps suppressed from here\n");
    }
    std::string text = name && in_guest(name, 1)
                           ? std::string(reinterpret_cast<const char*>(vm_base + name),
                                         strnlen(reinterpret_cast<const char*>(vm_base + name), 64))
                           : "-";
    std::printf("[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u "
                "name=\"%s\")\n",
                chain, entry, size, grab, text.c_str());
    register_chain(instance, chain, entry, size, grab, "CreateJobChainWithAttribute");
    return 0;
}

uint32_t cellSpursCreateJobChain(uint32_t instance, uint32_t chain, uint32_t entry, uint32_t size_desc,
                                 uint32_t max_grab, uint32_t, uint32_t max_contention,
                                 uint32_t auto_request) {
    if (!chain) return CHAIN_ENULL;
    if (report_turn(g_create_calls, kCreateDumps)) {
        std::printf("[cellSpurs] CreateJobChain(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u "
                    "autoReq=%u)\n",
                    chain, entry, size_desc, max_grab, max_contention, auto_request);
        if (entry != 0 && entry < kDumpedEntryLimit) command_dump("CreateJobChain", entry);
    }
    register_chain(instance, chain, entry, size_desc, max_grab, "CreateJobChain");
    return 0;
}

uint32_t cellSpursRunJobChain(uint32_t chain) {
    return run(chain, "RunJobChain");
}

uint32_t cellSpursKickJobChain(uint32_t chain) {
    return run(chain, "KickJobChain");
}

uint32_t cellSpursShutdownJobChain(uint32_t chain) {
    if (report_turn(g_shutdown_lines, kCallLines))
        std::printf("[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", chain);
    // Only raises the flag and returns, without waiting for the walk to end. The wake lets a
    // sleeping Join see the flag and start its clock.
    if (SpursJobChainRecord* r = spurs_chain_record(spurs_chain_slot(chain))) store_and_wake(r->shutdown, 1);
    return 0;
}

uint32_t cellSpursJoinJobChain(uint32_t chain) {
    if (report_turn(g_join_lines, kCallLines)) std::printf("[cellSpurs] JoinJobChain(jc=0x%08X)\n", chain);
    // Searches without the registry lock, so that Create and Run are not blocked while this thread
    // sleeps. Slots added after this read are not looked at, and an unknown chain answers 0 at
    // once.
    const uint32_t n = g_slots.load(std::memory_order_acquire);
    for (uint32_t s = 0; s < n; s++) {
        SpursJobChainRecord* r = record_at(s);
        if (r->chain.load(std::memory_order_acquire) != chain) continue;
        bool clocked = false;
        std::chrono::steady_clock::time_point since;
        std::unique_lock<std::mutex> held(walk_wake().lock);
        while (r->running.load(std::memory_order_acquire)) {
            const auto now = std::chrono::steady_clock::now();
            if (!clocked && r->shutdown.load(std::memory_order_acquire)) {
                clocked = true;
                since = now;
            }
            const auto limit = std::chrono::milliseconds(g_join_ms.load());
            if (clocked && now - since > limit) {
                std::printf(
                    "[cellSpurs] JoinJobChain(jc=0x%08X): walker still running 10 s after shutdown -- a job "
                    "is wedged; returning anyway\n",
                    chain);
                break;
            }
            auto sleep = std::chrono::steady_clock::duration(kJoinRecheck);
            // Once clocked, the sleep is cut to what is left plus 1 ms, because the test above
            // asks for more than the limit. With a limit of 10000 ms and 9980 gone, min(50, 20 +
            // 1) gives 21 ms.
            if (clocked) sleep = std::min(sleep, since + limit - now + std::chrono::milliseconds(1));
            walk_wake().ended.wait_for(held, sleep);
        }
    }
    return 0;
}

uint32_t cellSpursJobChainGetError(uint32_t chain, uint32_t out) {
    if (report_turn(g_error_lines, kCallLines))
        std::printf("[cellSpurs] JobChainGetError(jc=0x%08X)\n", chain);
    if (out && in_guest(out, 4)) hle_store_be32(out, 0);
    return 0;
}

int32_t spurs_job_guard_lookup(uint32_t guard) {
    // in_use is tested first because a released slot keeps its old guard address. No lock is
    // taken, so Initialize can call this while holding g_guard_lock.
    for (uint32_t i = 0; i < SPURS_JOB_GUARDS; i++)
        if (g_guards[i].in_use.load(std::memory_order_acquire) &&
            g_guards[i].guard.load(std::memory_order_acquire) == guard)
            return static_cast<int32_t>(i);
    return -1;
}

SpursJobGuardRecord* spurs_job_guard(int32_t slot) {
    return slot >= 0 && static_cast<uint32_t>(slot) < SPURS_JOB_GUARDS ? &g_guards[slot] : nullptr;
}

uint32_t cellSpursJobGuardInitialize(uint32_t chain, uint32_t guard, uint32_t notify, uint32_t,
                                     uint32_t auto_reset) {
    if (!guard || !in_guest(guard, 4)) return CHAIN_ENULL;
    std::lock_guard<std::mutex> hold(g_guard_lock);
    // A guard initialized again gets its own slot back, so one address never holds two slots; a
    // free slot is looked for only when there is none.
    int32_t slot = spurs_job_guard_lookup(guard);
    for (uint32_t i = 0; slot < 0 && i < SPURS_JOB_GUARDS; i++)
        if (!g_guards[i].in_use.load(std::memory_order_acquire)) slot = static_cast<int32_t>(i);
    if (slot < 0) return CHAIN_EAGAIN;
    SpursJobGuardRecord& g = g_guards[slot];
    g.remaining.store(notify, std::memory_order_release);
    g.notify.store(notify, std::memory_order_release);
    g.received.store(0, std::memory_order_release);
    g.auto_reset.store(auto_reset, std::memory_order_release);
    g.guard.store(guard, std::memory_order_release);
    g.chain.store(chain, std::memory_order_release);
    // Last, with release: a lookup without the lock that finds a new slot in use also finds its
    // fields filled.
    g.in_use.store(1, std::memory_order_release);
    hle_store_be32(guard, notify);
    std::printf("[cellSpurs] JobGuardInitialize(guard=0x%08X chain=0x%08X notify=%u autoReset=%u)\n", guard,
                chain, notify, auto_reset);
    return 0;
}

uint32_t cellSpursJobGuardNotify(uint32_t guard) {
    SpursJobGuardRecord* g = spurs_job_guard(spurs_job_guard_lookup(guard));
    if (!g) {
        std::printf("[cellSpurs] JobGuardNotify(0x%08X) -- unknown guard\n", guard);
        return CHAIN_EINVAL;
    }
    uint32_t remaining;
    {
        // The walker's pass writes the same guest word: the two are ordered by the guards' lock.
        std::lock_guard<std::mutex> hold(g_guard_lock);
        uint32_t received = g->received.fetch_add(1, std::memory_order_acq_rel) + 1;
        uint32_t notify = g->notify.load(std::memory_order_acquire);
        // With a count of 3 the guest word goes 2, 1, 0. A fourth call leaves received at 4 and
        // the word at 0; the plain difference would wrap to 0xFFFFFFFF.
        remaining = received > notify ? 0 : notify - received;
        g->remaining.store(remaining, std::memory_order_release);
        hle_store_be32(guard, remaining);
    }
    g_guard_notified.notify_all();
    if (report_turn(g_notify_lines, kCallLines))
        std::printf("[cellSpurs] JobGuardNotify(0x%08X) -> %u remaining\n", guard, remaining);
    return 0;
}

uint32_t cellSpursJobGuardReset(uint32_t guard) {
    SpursJobGuardRecord* g = spurs_job_guard(spurs_job_guard_lookup(guard));
    if (!g) return CHAIN_EINVAL;
    std::lock_guard<std::mutex> hold(g_guard_lock);
    uint32_t notify = g->notify.load(std::memory_order_acquire);
    g->remaining.store(notify, std::memory_order_release);
    hle_store_be32(guard, notify);
    return 0;
}

bool spurs_job_guard_wait_pass(SpursJobGuardRecord* g, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(g_guard_lock);
    // The wait gives up the lock while asleep, so Notify can get in. When the bound passes, false
    // is returned with the guard unchanged, and the caller may wait again.
    if (!g_guard_notified.wait_for(hold, bound, [g] {
            return g->received.load(std::memory_order_acquire) >= g->notify.load(std::memory_order_acquire);
        }))
        return false;
    uint32_t notify = g->notify.load(std::memory_order_acquire);
    // Subtracts rather than clears, so surplus notifies count for the next pass: 5 received
    // against 3 leave 2, and an auto-reset guard then opens after one more.
    g->received.fetch_sub(notify, std::memory_order_acq_rel);
    // Without auto-reset the needed count drops to 0, so later waits pass at once until the guard
    // is initialized again.
    if (!g->auto_reset.load(std::memory_order_acquire)) {
        g->notify.store(0, std::memory_order_release);
        notify = 0;
    }
    g->remaining.store(notify, std::memory_order_release);
    hle_store_be32(g->guard.load(std::memory_order_acquire), notify);
    return true;
}

uint32_t spurs_job_guards_release(uint32_t chain) {
    std::lock_guard<std::mutex> hold(g_guard_lock);
    uint32_t freed = 0;
    for (SpursJobGuardRecord& g : g_guards) {
        if (!g.in_use.load(std::memory_order_acquire) || g.chain.load(std::memory_order_acquire) != chain)
            continue;
        g.in_use.store(0, std::memory_order_release);
        freed++;
    }
    return freed;
}

void spurs_job_chains_release_instance(uint32_t instance) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    uint32_t n = g_slots.load(std::memory_order_relaxed);
    for (uint32_t s = 0; s < n; s++) {
        SpursJobChainRecord* r = record_at(s);
        if (r->instance.load(std::memory_order_relaxed) != instance) continue;
        // The chain records stay registered and only their guards are freed.
        // spurs_job_guards_release takes g_guard_lock while the registry lock is held here.
        if (uint32_t chain = r->chain.load(std::memory_order_relaxed)) spurs_job_guards_release(chain);
    }
}
