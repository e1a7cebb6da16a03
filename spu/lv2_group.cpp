/*
 * Carries SPU thread groups through create, thread initialise, start, join, terminate and destroy,
 * on two fixed tables whose slots are claimed, filled and then published through an atomic state
 * word. A group can start once all its threads are initialised, and start picks a runner for each
 * thread: lifted code in the thread's own context, a workload worker, or the interpreter on a host
 * thread or on the caller itself. Runners report to spu_group_thread_done; the last report, a
 * group exit or a terminate ends the run and hands cause and status to a joiner. spu_group_lock
 * guards the run state, and a generation number tells the reports of one run from those of the
 * next.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/fault.h"
#include "host/thread.h"
#include "spu/channels.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/guest_open.h"
#include "spu/lifted_worker.h"
#include "spu/lv2_runner.h"
#include "spu/lv2_thread.h"
#include "spu/registry.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"

SpuThreadGroup spu_groups[SPU_GROUP_SLOTS];
SpuThread spu_threads[SPU_THREAD_SLOTS];
// Where locks nest here, this one is taken first: spu_thread_ctx_lock, a done flag's lock and
// g_scratch_lock are each acquired while it is held. It is not recursive, so code that holds it
// must not call spu_group_thread_done or spu_thread_host_ended.
std::mutex spu_group_lock;
std::condition_variable spu_group_cv;
std::shared_mutex spu_thread_ctx_lock;
std::shared_mutex spu_group_port_lock;

namespace {

constexpr uint32_t kStopWaitRounds = 5000;  // 1 ms each
constexpr uint32_t kPublishWaitRounds = 2000;
constexpr uint32_t kNameMax = 128;
constexpr uint32_t kThreadNameMax = 128;
constexpr uint32_t kOptionMax = 3;
constexpr uint32_t kSpuNumberMax = 255;
constexpr uint64_t kRunEventSource = 0xFFFFFFFF53505500ull;
// Set in types 32 and 36: such a group of n threads counts as n - 1 dedicated SPUs plus one shared
// SPU.
constexpr int32_t kTypeDedicatedBit = 0x20;

// Read once at the beginning of each terminate or destroy wait, so a new value applies from the
// next wait on.
std::atomic<uint32_t> g_stop_wait_rounds{kStopWaitRounds};
// Ids count up and are not slot indexes, so when a slot is reused an id from its former owner no
// longer finds it.
std::atomic<uint32_t> g_next_group{SPU_GROUP_ID_FIRST};
std::atomic<uint32_t> g_next_tid{SPU_THREAD_ID_FIRST};
std::mutex g_budget_lock;
// This and g_group_spus add up to SPU_SPUS_TOTAL; spu_lv2_initialize changes both together under
// g_budget_lock.
uint32_t g_raw_count = 0;
uint32_t g_group_spus = SPU_SPUS_TOTAL;
std::mutex g_scratch_lock;

// Each thread's done flag: set by its host runner as the last thing it does with the record.
struct DoneFlag {
    std::mutex lock;
    std::condition_variable cv;
    // True from the beginning, so a thread that was initialised but never started counts as ended
    // and destroy can free it at once.
    bool done = true;
};
// Kept outside SpuThread because clear_record overwrites a record's bytes, which would destroy a
// mutex or condition variable inside it.
DoneFlag g_done[SPU_THREAD_SLOTS];

// The pointer must point into spu_threads, since its distance from the table's beginning is the
// index.
DoneFlag& done_of(const SpuThread* t) { return g_done[t - spu_threads]; }

EnvSwitch g_stack_big{"SPU_HOST_STACK_BIG", ENV_SET};
EnvSwitch g_interp_async{"RD_SPU_INTERP_ASYNC", ENV_SET};
EnvSwitch g_keep_group{"WYLO_KEEPGROUP", ENV_SET};
EnvSwitch g_inst_dump{"WYLO_INSTDUMP", ENV_SET};
EnvSwitch g_guard_inst{"WYLO_GUARD_INST", ENV_SET};
constexpr uint32_t kInstBlock = 0x40009D00, kInstBlock2 = 0x40009F00, kInstStarts = 4;
std::atomic<uint32_t> g_starts{0};

// The first group starts can dump and guard a block of guest memory that SPU programs share.
void start_diagnostics(uint32_t gid) {
    // Counts start calls that named an existing group, including those refused later for their
    // status; from the fifth on, nothing is dumped or guarded.
    if (g_starts.fetch_add(1) >= kInstStarts) return;
    if (g_inst_dump.on()) {
        for (uint32_t at : {kInstBlock, kInstBlock2}) {
            // The dump reads 10 lines of 4 words, 160 bytes. The sum is made in 64 bits so that an
            // address near the top of the range cannot wrap and pass the test.
            if (ppu_vm_size != 0 && uint64_t{at} + 160 > ppu_vm_size) {
                std::fprintf(stderr,
                             "[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X is past the mapped guest range (0x%08X), "
                             "not read\n",
                             gid, at, ppu_vm_size);
                continue;
            }
            std::fprintf(stderr, "[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X (0x140 bytes):\n", gid, at);
            for (uint32_t line = 0; line < 10; line++) {
                std::fprintf(stderr, "  +0x%03X:", line * 16);
                for (uint32_t w = 0; w < 4; w++) std::fprintf(stderr, " %08X", vm_read32(at + line * 16 + w * 4));
                std::fputc('\n', stderr);
            }
        }
    }
    if (g_guard_inst.on()) vm_guard_arm(kInstBlock);
}

// The state is a plain int32_t in the record, so each access that can race with another thread has
// to go through this atomic view.
std::atomic_ref<int32_t> state_of(SpuThreadGroup& g) { return std::atomic_ref<int32_t>(g.state); }
std::atomic_ref<int32_t> state_of(SpuThread& t) { return std::atomic_ref<int32_t>(t.state); }

// The acquire pairs with the release store that publishes a record: whoever sees SPU_SLOT_IN_USE
// also sees the fields written before it.
bool in_use(SpuThreadGroup& g) { return state_of(g).load(std::memory_order_acquire) == SPU_SLOT_IN_USE; }
bool in_use(SpuThread& t) { return state_of(t).load(std::memory_order_acquire) == SPU_SLOT_IN_USE; }

// Zeroes a record behind its state word, which other threads read atomically.
template <typename T> void clear_record(T* r) {
    std::memset(reinterpret_cast<char*>(r) + sizeof(int32_t), 0, sizeof(T) - sizeof(int32_t));
}

// Moves the first free slot to SPU_SLOT_CLAIMED by compare-exchange, so two callers cannot get the
// same one. The finders ignore it until the caller has filled it and stores SPU_SLOT_IN_USE.
// Returns null when the table is full.
template <typename T, size_t N> T* claim(T (&table)[N]) {
    for (T& s : table) {
        int32_t expected = SPU_SLOT_FREE;
        if (state_of(s).compare_exchange_strong(expected, SPU_SLOT_CLAIMED)) return &s;
    }
    return nullptr;
}

// Dedicated SPUs of a group, with shared_width_of giving the rest of its n. For n = 3, type 32
// gives 2 dedicated and 1 shared, type 24 (0x18, where the mask leaves 8) gives 3 and 0, and types
// 0 and 4 give 0 and 3.
uint32_t dedicated_of(int32_t type, uint32_t n) {
    if (type & kTypeDedicatedBit) return n - 1;
    return (type & 0x28) == 8 ? n : 0;
}
uint32_t shared_width_of(int32_t type, uint32_t n) {
    if (type & kTypeDedicatedBit) return 1;
    return (type & 0x28) == 8 ? 0 : n;
}

// The acquire pairs with the release store of 0, before which the exit status is written; a reader
// that sees the thread stopped can then load exit_status relaxed.
bool running(SpuThread& t) { return spu_shared(t.running).load(std::memory_order_acquire) != 0; }

SpuThread& thread_at(const SpuThreadGroup& g, uint32_t index) { return spu_threads[g.slot_of[index]]; }

// Visits only indexes whose bit is set in index_mask, because slot_of holds a valid table index
// just for those.
template <typename Fn> void for_each_thread(const SpuThreadGroup& g, Fn fn) {
    for (uint32_t i = 0; i < SPU_GROUP_THREADS_MAX; i++)
        if (g.index_mask & (1u << i)) fn(thread_at(g, i));
}

// Caller holds spu_group_lock and the group runs.
void end_run(SpuThreadGroup* g) {
    if (g->cause != SPU_CAUSE_GROUP_EXIT && g->cause != SPU_CAUSE_TERMINATED) {
        g->exit_status = 0;
        g->cause = SPU_CAUSE_ALL_EXITED;
    }
    g->running_count = 0;
    g->generation++;
    g->status = SPU_GROUP_READY;
    // A waiting joiner gets its own copy, because the group is ready again and a new start may
    // reset cause and exit_status before the joiner wakes. Without a joiner the cause is parked in
    // pending_cause, which the next join takes or the next start discards.
    if (g->joiner_waiting) {
        g->join_cause = g->cause;
        g->join_status = g->exit_status;
        g->join_ready = 1;
        g->pending_cause = 0;
    } else {
        g->pending_cause = g->cause;
    }
    spu_group_cv.notify_all();
}

bool same_run(const SpuThreadGroup* g, uint32_t generation) {
    return g->status == SPU_GROUP_RUNNING && g->generation == generation;
}

// Reads four 64-bit arguments, 32 bytes in all; a zero address or a block outside the guest range
// gives four zeros rather than a failure.
void read_args(uint32_t at, uint64_t out[4]) {
    for (int i = 0; i < 4; i++)
        out[i] = at && spu_guest_range(at, 32) ? vm_read64(at + 8 * i) : 0;
}

// Sleeps in 1 ms rounds with the group lock released until `done` holds; false after `rounds`.
template <typename Done> bool wait_rounds(std::unique_lock<std::mutex>& held, uint32_t rounds, Done done) {
    for (uint32_t r = 0; r < rounds; r++) {
        if (done()) return true;
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held.lock();
    }
    return done();
}

struct RunnerChoice {
    SpuLiftedFn lifted;  // choice 1 when set or when the entry is lifted
    int32_t image_id;
    uint64_t fingerprint;
    uint32_t elf_size;
    bool in_registry;
};

// Hashes the thread's guest ELF and looks it up in the lifted image registry. Without an ELF, or
// when its size comes back as 0, all fields stay zero and the caller falls back to the entry
// address or the interpreter.
RunnerChoice choose(const SpuThread& t) {
    RunnerChoice c{};
    if (t.elf) {
        c.elf_size = static_cast<uint32_t>(spu_elf_guest_image_size(t.elf));
        if (c.elf_size) {
            c.fingerprint = spu_image_fingerprint(vm_base + t.elf, c.elf_size);
            c.lifted = spu_img_registry_find(c.fingerprint, &c.image_id);
            c.in_registry = c.lifted != nullptr;
        }
    }
    return c;
}

void log_lifted_start(const SpuThreadGroup* g, const SpuThread& t, int32_t image) {
    auto hi = [&](int i) { return static_cast<uint32_t>(t.args[i] >> 32); };
    auto lo = [&](int i) { return static_cast<uint32_t>(t.args[i]); };
    std::fprintf(stderr,
                 "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> LIFTED SPU execution (image %d, "
                 "r3=0x%08X%08X r4=0x%08X%08X r5=0x%08X%08X r6=0x%08X%08X)\n",
                 g->id, t.tid, t.entry, t.args_addr, image, hi(0), lo(0), hi(1), lo(1), hi(2), lo(2), hi(3), lo(3));
}

// The host runner of one thread for run `generation`; false when the host refused the thread.
bool start_runner(SpuThreadGroup* g, SpuThread& t, uint32_t generation, void (*routine)(SpuThread*)) {
    spu_shared(t.running).store(1, std::memory_order_release);
    t.run_generation = generation;
    t.host_present = 1;
    {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        g->running_count++;
    }
    spu_thread_arm_done(&t);
    if (spu_thread_start_host(&t, routine)) return true;
    // A refused thread is unwound as if it had run and ended: status 0xFFFFFFFF, not running, done
    // flag set again. The report then takes back the count added above, so the run can still end.
    std::fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X: the host refused the runner thread\n", g->id, t.tid);
    t.host_present = 0;
    spu_shared(t.exit_status).store(0xFFFFFFFFu, std::memory_order_relaxed);
    spu_shared(t.running).store(0, std::memory_order_release);
    spu_thread_host_ended(&t);
    spu_group_thread_done(g->id, generation, 0, 0);
    return false;
}

// Workload workers and asynchronous interpreter runs publish a context that PPU writers reach.
void wait_for_publish(SpuThread& t) {
    for (uint32_t r = 0; r < kPublishWaitRounds; r++) {
        {
            std::shared_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
            if (t.live_ctx) return;
        }
        if (!running(t)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr,
                 "[SPU] group_start tid=0x%X: worker never published a context -- mailbox writes will fall back to "
                 "re-runs\n",
                 t.tid);
}

// A worker runner: the workload worker or the asynchronous interpreter. 1 when it started.
int start_worker(SpuThreadGroup* g, SpuThread& t, uint32_t generation, SpuWorkerFn worker, uint64_t param) {
    t.worker = worker;
    t.worker_param = param;
    if (!start_runner(g, t, generation, spu_host_worker_thread)) return 0;
    wait_for_publish(t);
    std::fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n", g->id,
                 t.tid, t.entry, t.args_addr);
    return 1;
}

// Frees what a thread record owns and the record itself. Caller holds spu_group_lock.
void free_thread(SpuThread& t) {
    std::lock_guard<std::mutex> hold(g_scratch_lock);
    std::free(t.scratch_ls);
    t.scratch_ls = nullptr;
    if (t.ctx) {
        spu_ctx_retire(t.ctx);
        spu_ctx_free(t.ctx);
        t.ctx = nullptr;
    }
    state_of(t).store(SPU_SLOT_FREE, std::memory_order_release);
}

} // namespace

void spu_group_set_stop_wait_rounds(uint32_t rounds) { g_stop_wait_rounds.store(rounds); }
uint32_t spu_group_stop_wait_rounds() { return g_stop_wait_rounds.load(); }

SpuThreadGroup* spu_group_find(uint32_t id) {
    if (id == 0) return nullptr;
    for (SpuThreadGroup& g : spu_groups)
        if (in_use(g) && g.id == id) return &g;
    return nullptr;
}

SpuThread* spu_thread_find(uint32_t tid) {
    if (tid == 0) return nullptr;
    for (SpuThread& t : spu_threads)
        if (in_use(t) && t.tid == tid) return &t;
    return nullptr;
}

// Asks each running thread to stop and wakes it; it does not wait. The published live_ctx is
// preferred to the context the record owns, and a running thread with neither is not counted.
// Returns how many were reached, which terminate uses to decide whether waiting makes sense.
uint32_t spu_group_stop_threads(SpuThreadGroup* g) {
    uint32_t reached = 0;
    std::shared_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
    for_each_thread(*g, [&](SpuThread& t) {
        if (!running(t)) return;
        SpuContext* c = t.live_ctx ? t.live_ctx : t.ctx;
        if (!c) return;
        spu_shared(c->stop_request).store(1, std::memory_order_release);
        spu_ctx_wake(c);
        reached++;
    });
    return reached;
}

// Has to come before the host thread is created: armed later, it could wipe out the mark of a
// runner that has already ended, and spu_thread_wait_host would block forever.
void spu_thread_arm_done(SpuThread* t) {
    DoneFlag& d = done_of(t);
    std::lock_guard<std::mutex> hold(d.lock);
    d.done = false;
}

// Blocks without a time limit. The caller must not hold spu_group_lock, because the runner needs
// that lock in spu_thread_host_ended to set the flag.
void spu_thread_wait_host(SpuThread* t) {
    DoneFlag& d = done_of(t);
    std::unique_lock<std::mutex> hold(d.lock);
    d.cv.wait(hold, [&] { return d.done; });
}

// The done flag changes under the group lock too, so that destroy sees either a runner that has
// ended or one that will free its orphaned record itself.
void spu_thread_host_ended(SpuThread* t) {
    std::lock_guard<std::mutex> hold(spu_group_lock);
    {
        DoneFlag& d = done_of(t);
        std::lock_guard<std::mutex> done(d.lock);
        d.done = true;
        d.cv.notify_all();
    }
    // Destroy gave this record up while the runner was still going, so nobody else will free it.
    if (state_of(*t).load() == SPU_SLOT_ORPHANED) free_thread(*t);
}

namespace {
// Caller holds the group lock.
bool host_ended(SpuThread* t) {
    DoneFlag& d = done_of(t);
    std::lock_guard<std::mutex> done(d.lock);
    return d.done;
}
} // namespace

namespace {
// Allocated by spu_thread_start_host. The new thread copies and deletes it; if the host refuses
// the thread, the starter deletes it instead.
struct HostStart {
    SpuThread* t;
    void (*routine)(SpuThread*);
};
void host_entry(void* p) {
    HostStart s = *static_cast<HostStart*>(p);
    delete static_cast<HostStart*>(p);
    host_thread_fault_stack(SPU_HOST_FAULT_STACK);
    sched_apply_thread_policy(SCHED_ROLE_SPU, 0, "spu");
    s.routine(s.t);
}
} // namespace

bool spu_thread_start_host(SpuThread* t, void (*routine)(SpuThread*)) {
    auto* s = new HostStart{t, routine};
    if (lv2_host_thread_start(host_entry, s, g_stack_big.on() ? SPU_HOST_STACK_BIG : SPU_HOST_STACK, "spu"))
        return true;
    delete s;
    return false;
}

// Waits for runners that have cleared their running flag but may not have marked themselves done,
// then forgets the host thread. Threads still running are skipped, so one that outlived a
// terminate does not block the caller. Call it without spu_group_lock.
void spu_group_join_host_threads(SpuThreadGroup* g) {
    for_each_thread(*g, [&](SpuThread& t) {
        if (!t.host_present || running(t)) return;
        spu_thread_wait_host(&t);
        t.host_present = 0;
    });
}

// Allocated zeroed on first use and kept until the record is freed, so a later run of the same
// thread finds what the earlier one left in it. Returns null when the allocation fails.
uint8_t* spu_thread_scratch(SpuThread* t) {
    std::lock_guard<std::mutex> hold(g_scratch_lock);
    if (!t->scratch_ls) t->scratch_ls = static_cast<uint8_t*>(std::calloc(1, SPU_LS_SIZE));
    return t->scratch_ls;
}

uint8_t* spu_thread_store(SpuThread* t) { return t->ctx ? t->ctx->ls : spu_thread_scratch(t); }

void spu_group_thread_done(uint32_t group_id, uint32_t generation, uint32_t group_exit, uint32_t status) {
    std::lock_guard<std::mutex> hold(spu_group_lock);
    SpuThreadGroup* g = spu_group_find(group_id);
    // Drops reports from a run that is already over, such as a sibling that stops after a group
    // exit or a runner that outlived a terminate.
    if (!g || !same_run(g, generation)) return;
    // One thread's group exit ends the run for all: the others are asked to stop, but the run ends
    // without waiting for them. end_run keeps the cause and status set here.
    if (group_exit) {
        g->cause = SPU_CAUSE_GROUP_EXIT;
        g->exit_status = static_cast<int32_t>(status);
        spu_group_stop_threads(g);
        end_run(g);
        return;
    }
    // Start holds one count of its own while it launches threads, so the count cannot reach 0
    // before the last thread has been started.
    if (g->running_count > 0) g->running_count--;
    if (g->running_count == 0) end_run(g);
}

int64_t spu_lv2_initialize(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t raw = lv2_arg32(ctx, 4);
    // At least one SPU has to remain for thread groups.
    if (raw > SPU_SPUS_TOTAL - 1) return lv2_error(CELL_EINVAL);
    uint32_t exclusive = 0, dedicated = 0, width = 0;
    for (SpuThreadGroup& g : spu_groups) {
        if (!in_use(g)) continue;
        if (g.type & kTypeDedicatedBit) exclusive++;
        dedicated += dedicated_of(g.type, g.thread_count);
        // Dedicated SPUs add up over the groups, while shared groups overlap, so only the widest
        // of them counts.
        width = std::max(width, shared_width_of(g.type, g.thread_count));
    }
    if (exclusive > 0) width = std::max(width, 1u);
    std::lock_guard<std::mutex> hold(g_budget_lock);
    // The dedicated test is strict, so one SPU always stays undedicated: with 5 SPUs left for
    // groups, 4 dedicated ones pass and 5 do not. At most one group may have a type with the
    // dedicated bit.
    if (exclusive <= 1 && dedicated < SPU_SPUS_TOTAL - raw && width <= SPU_SPUS_TOTAL - raw) {
        g_raw_count = raw;
        g_group_spus = SPU_SPUS_TOTAL - raw;
        return 0;
    }
    return lv2_error(CELL_EBUSY);
}

int64_t spu_lv2_group_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t out = lv2_arg32(ctx, 3), n = lv2_arg32(ctx, 4), attr = lv2_arg32(ctx, 6);
    int32_t prio = static_cast<int32_t>(ctx->gpr[5]);
    std::fprintf(stderr, "[SPU] thread_group_create(num=%u prio=%d)\n", n, prio);
    if (!spu_guest_range(attr, 12)) return lv2_error(CELL_EFAULT);
    uint32_t name_len = vm_read32(attr), name_at = vm_read32(attr + 4);
    int32_t type = static_cast<int32_t>(vm_read32(attr + 8));
    if (name_len > kNameMax || n == 0) return lv2_error(CELL_EINVAL);
    // Priority is checked only for types 0 and 4, where it must be 16 to 255; for the other types
    // any value is accepted.
    bool prio_applies = type == 0 || type == 4;
    uint32_t min_n = (type == 32 || type == 36) ? 2 : 1;
    bool known = type == 0 || type == 4 || type == 24 || type == 32 || type == 36;
    if (!known || n < min_n || n > SPU_SPUS_TOTAL || (prio_applies && (prio < 16 || prio > 255)))
        return lv2_error(CELL_EINVAL);
    uint32_t d = dedicated_of(type, n), w = shared_width_of(type, n);
    {
        std::lock_guard<std::mutex> hold(g_budget_lock);
        uint32_t a = g_group_spus;
        // The group could not fit even with no other group present, hence CELL_EINVAL; a clash
        // with existing groups gives CELL_EBUSY below.
        if (g_raw_count + a > SPU_SPUS_TOTAL || d > a || w > a) return lv2_error(CELL_EINVAL);
        // Only types 32 and 36 have both a dedicated and a shared part, as n is at least 2 for
        // them, so k counts groups of that kind, beginning with the new one.
        uint32_t k = (d && w) ? 1 : 0;
        for (SpuThreadGroup& g : spu_groups) {
            if (!in_use(g)) continue;
            if (g.type & kTypeDedicatedBit) {
                k++;
                w = std::max(w, 1u);
                d += g.thread_count - 1;
            } else if (g.shared) {
                w = std::max(w, g.thread_count);
            } else {
                d += g.thread_count;
            }
        }
        // With a = 6 and a type 0 group of 4 present, a new type 32 group of 3 has d = 2, w =
        // max(1, 4) = 4 and k = 1, and is accepted. A type 24 group of 4 after that raises d to 2
        // + 4 = 6, which is not below 6, and gets CELL_EBUSY.
        if (d >= a || w > a || k > 1) return lv2_error(CELL_EBUSY);
    }
    SpuThreadGroup* g = claim(spu_groups);
    if (!g) return lv2_error(CELL_EAGAIN);
    {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        clear_record(g);
        g->id = g_next_group++;
        g->status = SPU_GROUP_BUILDING;
        g->cause = SPU_CAUSE_ALL_EXITED;
        g->thread_count = n;
        g->type = type;
        g->shared = (type & 0x28) == 8 ? 0 : 1;
        if (name_len && name_at) lv2_in_cstring(name_at, g->name, sizeof g->name);
    }
    {
        std::unique_lock<std::shared_mutex> ports(spu_group_port_lock);
        std::fill(std::begin(g->port_queue), std::end(g->port_queue), 0u);
    }
    // Published last, so that spu_group_find cannot return a half-filled group.
    state_of(*g).store(SPU_SLOT_IN_USE, std::memory_order_release);
    lv2_out_be32(out, g->id);
    std::fprintf(stderr, "[SPU] group_create -> id=0x%X num=%u prio=%d type=0x%X name=%.31s\n", g->id, n, prio,
                 static_cast<uint32_t>(type), g->name);
    return 0;
}

namespace {

// User-image segments as thread initialise accepts them.
bool user_segments_valid(const SpuSegment* s, uint32_t n) {
    uint32_t info = 0, copies = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (s[i].type == SPU_SEG_INFO) {
            if (++info > 1 || s[i].size > 256) return false;
            continue;
        }
        if (s[i].type != SPU_SEG_COPY && s[i].type != SPU_SEG_FILL) return false;
        if (s[i].size < 1 || s[i].size > SPU_LS_SIZE || s[i].ls_addr > SPU_LS_MASK || s[i].ls_addr % 16 ||
            s[i].size % 16)
            return false;
        if (s[i].type == SPU_SEG_COPY && (s[i].source % 4 || !spu_guest_range(s[i].source, s[i].size) ||
                                          !spu_guest_open(s[i].source, s[i].size)))
            return false;
        for (uint32_t j = 0; j < i; j++) {
            if (s[j].type == SPU_SEG_INFO) continue;
            uint64_t a0 = s[i].ls_addr, a1 = a0 + s[i].size, b0 = s[j].ls_addr, b1 = b0 + s[j].size;
            // Ranges are half open: 0x1000 with size 0x100 and 0x1100 with any size only touch and
            // pass, while a second segment at 0x10F0 overlaps and fails.
            if (a0 < b1 && b0 < a1) return false;
        }
        copies += s[i].type == SPU_SEG_COPY;
    }
    return copies > 0;
}

} // namespace

int64_t spu_lv2_thread_initialize(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t out = lv2_arg32(ctx, 3), gid = lv2_arg32(ctx, 4), number = lv2_arg32(ctx, 5), image = lv2_arg32(ctx, 6),
             attr = lv2_arg32(ctx, 7), args_at = lv2_arg32(ctx, 8);
    if (number > kSpuNumberMax) return lv2_error(CELL_EINVAL);
    if (!out || !image || !attr || !args_at) return lv2_error(CELL_EFAULT);
    if (!spu_guest_range(attr, 12) || !spu_guest_range(args_at, 32) || !spu_guest_range(out, 4))
        return lv2_error(CELL_EFAULT);
    if (vm_read32(attr + 4) > kThreadNameMax || vm_read32(attr + 8) > kOptionMax) return lv2_error(CELL_EINVAL);
    uint32_t entry = 0, count = 0, elf = 0;
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    if (int32_t rc = spu_image_resolve(image, &entry, segs, &count, &elf); rc != 0)
        return lv2_error(static_cast<uint32_t>(rc));
    if (vm_read32(image) == SPU_IMAGE_USER && !user_segments_valid(segs, count)) return lv2_error(CELL_EINVAL);
    // Pages close after an import too (a new thread's stack guard): the start must find the
    // image's bytes and its fingerprinted extent readable.
    uint64_t extent = 0;
    if (!spu_image_segments_open(segs, count) || (elf && !spu_elf_guest_extent(elf, &extent)))
        return lv2_error(CELL_ENOEXEC);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    std::lock_guard<std::mutex> hold(spu_group_lock);
    // Threads can be added only while the group is being built. The last one turns it ready below,
    // after which further calls end here.
    if (g->status != SPU_GROUP_BUILDING) return lv2_error(CELL_EBUSY);
    uint32_t index = number;
    // A number below SPU_GROUP_THREADS_MAX is used as the index itself. A larger one gets the
    // lowest free index: countr_one of mask 0b0101 is 1, and of 0b0111 is 3. The same large number
    // cannot be used twice in one group.
    if (number >= SPU_GROUP_THREADS_MAX) {
        bool asked = false;
        for_each_thread(*g, [&](SpuThread& t) { asked |= t.spu_number == number; });
        if (asked || g->index_mask == 0xFF) return lv2_error(CELL_EBUSY);
        index = static_cast<uint32_t>(std::countr_one(g->index_mask));
        if (index >= g->thread_count) return lv2_error(CELL_EBUSY);
    }
    if (g->index_mask & (1u << index)) return lv2_error(CELL_EBUSY);
    SpuThread* t = claim(spu_threads);
    if (!t) return lv2_error(CELL_ENOMEM);
    // Clears only after the claim and before any field is set. free_thread has already released
    // the former owner's context and store, so no pointer is lost here.
    clear_record(t);
    t->tid = g_next_tid++;
    t->group_id = gid;
    t->index = index;
    t->spu_number = number;
    t->entry = entry;
    t->image_descriptor = image;
    t->segment_count = count;
    std::copy(segs, segs + count, t->segments);
    t->elf = elf;
    t->args_addr = args_at;
    // The values are copied now, so lifted runs use this snapshot, and later guest writes to the
    // block reach it only through thread_set_argument. The address is kept as well, because the
    // interpreter is given that.
    read_args(args_at, t->args);
    state_of(*t).store(SPU_SLOT_IN_USE, std::memory_order_release);
    g->slot_of[index] = static_cast<uint32_t>(t - spu_threads);
    g->index_mask |= 1u << index;
    // Start accepts only a ready group, so a group cannot run until all thread_count threads have
    // been initialised.
    if (static_cast<uint32_t>(std::popcount(g->index_mask)) == g->thread_count) g->status = SPU_GROUP_READY;
    lv2_out_be32(out, t->tid);
    std::fprintf(stderr, "[SPU] thread_init group=0x%X index=%u img=0x%08X args=0x%08X -> tid=0x%X entry=0x%08X\n",
                 gid, index, image, args_at, t->tid, entry);
    return 0;
}

int64_t spu_lv2_group_start(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    start_diagnostics(gid);
    // Collects host threads of the previous run before their records are armed again. It may
    // block, so it comes before the lock is taken.
    spu_group_join_host_threads(g);
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        if (g->status != SPU_GROUP_READY) return lv2_error(CELL_ESTAT);
        // A runner that outlived a terminate still owns its context: no new run until it ends.
        bool busy = false;
        for_each_thread(*g, [&](SpuThread& t) { busy |= running(t); });
        if (busy) return lv2_error(CELL_ESTAT);
        g->status = SPU_GROUP_RUNNING;
        g->exit_status = 0;
        g->cause = 0;
        // This one count belongs to start itself. Without it a first thread that exits quickly
        // would bring the count to 0 and end the run while others were still to be launched; it is
        // given back at the end.
        g->running_count = 1;
        g->pending_cause = 0;
        generation = g->generation;
    }
    if (g->run_event_queue) lv2_event_queue_push(g->run_event_queue, kRunEventSource, gid, 0, 0);
    int spawned = 0, synchronous = 0;
    for (uint32_t i = 0; i < SPU_GROUP_THREADS_MAX; i++) {
        if (!(g->index_mask & (1u << i))) continue;
        SpuThread& t = thread_at(*g, i);
        if (!in_use(t)) continue;
        RunnerChoice c = choose(t);
        // A registry match with a positive image_id, or an entry address known as lifted, runs in
        // the thread's own context. A match without a positive id goes to spurs_lifted_worker
        // below unless the entry is lifted.
        bool lifted = (c.lifted && c.image_id > 0) || spu_entry_is_lifted(t.entry);
        if (lifted) {
            // The context is made at the first start, set up afresh by spu_context_init at each
            // one, and freed with the thread record. If it cannot be allocated, the thread falls
            // through to the other runners.
            if (!t.ctx) t.ctx = spu_ctx_new();
            if (t.ctx) {
                int32_t image = c.lifted && c.image_id > 0 ? c.image_id : 0;
                SpuContextSetup s{t.tid, gid, t.entry, t.image_descriptor, t.segments, t.segment_count,
                                  {t.args[0], t.args[1], t.args[2], t.args[3]}, image};
                spu_context_init(t.ctx, &s);
                log_lifted_start(g, t, image);
                spawned += start_runner(g, t, generation, spu_host_lifted_thread);
                continue;
            }
        }
        if (c.elf_size) {
            if (c.in_registry) {
                std::fprintf(stderr,
                             "[SPU] thread tid=0x%X image @0x%08X (%u bytes) matched lifted workload fp=0x%016llX "
                             "image_id=%d\n",
                             t.tid, t.elf, c.elf_size, static_cast<unsigned long long>(c.fingerprint), c.image_id);
                uint32_t entry = 0;
                uint8_t* ls = spu_thread_store(&t);
                // The image goes into the store before the worker is started, so the load does not
                // race with it. A failed load is only logged, and the worker still starts.
                if (ls && spu_elf_load_ls(vm_base + t.elf, c.elf_size, ls, &entry))
                    std::fprintf(stderr, "[SPU] thread tid=0x%X local store loaded (entry 0x%05X)\n", t.tid, entry);
                else
                    std::fprintf(stderr,
                                 "[SPU] thread tid=0x%X LOCAL STORE LOAD FAILED -- worker will run against zeroes\n",
                                 t.tid);
                spawned += start_worker(g, t, generation, spurs_lifted_worker, c.fingerprint);
                continue;
            }
            std::fprintf(stderr,
                         "[SPU] thread tid=0x%X image @0x%08X (%u bytes) fp=0x%016llX is NOT in the workload registry\n",
                         t.tid, t.elf, c.elf_size, static_cast<unsigned long long>(c.fingerprint));
        }
        if (g_interp_async.on()) {
            spawned += start_worker(g, t, generation, spu_thread_interp_run, 0);
            continue;
        }
        // Runs on the calling thread, so start does not go on to the next thread until this one
        // has finished. No host thread exists, so the done flag, host_present and the running
        // count are left alone.
        t.worker = spu_thread_interp_run;
        t.worker_param = 0;
        spu_shared(t.running).store(1, std::memory_order_release);
        uint32_t status = spu_thread_interp_run(t.tid, t.args_addr, t.zero_word, 0);
        spu_shared(t.exit_status).store(status, std::memory_order_relaxed);
        spu_shared(t.running).store(0, std::memory_order_release);
        SpuInterpResult& r = spu_interp_result();
        if (r.group_exit) {
            std::lock_guard<std::mutex> hold(spu_group_lock);
            // Only records the cause. The run itself ends when start gives back its count and any
            // spawned threads have reported, and end_run then keeps this cause and status.
            if (same_run(g, generation)) {
                g->cause = SPU_CAUSE_GROUP_EXIT;
                g->exit_status = static_cast<int32_t>(r.group_exit_status);
            }
        }
        synchronous++;
    }
    {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        // Gives back start's own count. The generation is checked first because a group exit or a
        // terminate may already have ended this run, and a joiner may even have started another.
        if (same_run(g, generation) && --g->running_count == 0) end_run(g);
    }
    if (spawned)
        std::fprintf(stderr, "[SPU] group_start id=0x%X (%d host threads running, %d instant)\n", gid, spawned,
                     synchronous);
    else
        std::fprintf(stderr, "[SPU] group_start id=0x%X (%u thread(s), none spawned: %d ran synchronously, %d had no "
                     "fallback)\n", gid, g->thread_count, synchronous, 0);
    return 0;
}

int64_t group_terminate(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3);
    int32_t value = static_cast<int32_t>(ctx->gpr[4]);
    std::unique_lock<std::mutex> held(spu_group_lock);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    if (g->status != SPU_GROUP_RUNNING) return lv2_error(CELL_ESTAT);
    // Set before the threads are told to stop, so that whichever report ends the run finds the
    // cause and keeps value as the exit status.
    g->cause = SPU_CAUSE_TERMINATED;
    g->exit_status = value;
    uint32_t generation = g->generation;
    uint32_t reached = spu_group_stop_threads(g);
    // With no thread reached there is no stop to wait for, so the run ends here. Otherwise the
    // last runner's report normally ends it during the wait, which same_run detects; if that does
    // not happen in time, the run is ended by force and the leftover runner's report is later
    // dropped.
    if (reached == 0) {
        end_run(g);
    } else if (!wait_rounds(held, g_stop_wait_rounds.load(), [&] { return !same_run(g, generation); })) {
        std::fprintf(stderr,
                     "[SPU] group_terminate id=0x%X: a thread did not stop within 5 s (a loop with no channel access or "
                     "branch the runtime can see) -- ending the run with it still executing\n",
                     gid);
        end_run(g);
    }
    std::fprintf(stderr, "[SPU] group_terminate id=0x%X status=%d (%d thread(s) stopped)\n", gid, value,
                 static_cast<int>(reached));
    return 0;
}

int64_t group_join(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3), cause_at = lv2_arg32(ctx, 4), status_at = lv2_arg32(ctx, 5);
    uint32_t cause;
    int32_t status;
    SpuThreadGroup* g;
    {
        std::unique_lock<std::mutex> held(spu_group_lock);
        g = spu_group_find(gid);
        if (!g) return lv2_error(CELL_ESRCH);
        if (g->status == SPU_GROUP_BUILDING) return lv2_error(CELL_ESTAT);
        if (g->joiner_waiting) return lv2_error(CELL_EBUSY);
        // The last run's result has not been collected yet, so it is returned at once and cleared.
        // A ready group with nothing pending takes the other branch and waits until a later run
        // ends.
        if (g->status == SPU_GROUP_READY && g->pending_cause) {
            cause = g->pending_cause;
            status = g->exit_status;
            g->pending_cause = 0;
        } else {
            g->joiner_waiting = 1;
            // Cleared under the lock before waiting, so a result handed to an earlier joiner
            // cannot satisfy this wait.
            g->join_ready = 0;
            spu_group_cv.wait(held, [&] { return g->join_ready != 0; });
            g->joiner_waiting = 0;
            cause = g->join_cause;
            status = g->join_status;
        }
    }
    // Runs after the lock is released, because the runners need it to mark themselves done.
    spu_group_join_host_threads(g);
    // An output address outside the guest range is skipped and the join still succeeds.
    if (spu_guest_range(cause_at, 4)) lv2_out_be32(cause_at, cause);
    if (spu_guest_range(status_at, 4)) lv2_out_be32(status_at, static_cast<uint32_t>(status));
    std::fprintf(stderr, "[SPU] group_join id=0x%X cause=%u status=%d (event_queue=0x%X)\n", gid, cause, status,
                 g->event_queue);
    return 0;
}

int64_t group_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3);
    if (g_keep_group.on() && gid == SPU_GROUP_ID_FIRST) {
        std::fprintf(stderr,
                     "[SPU] group_destroy id=0x%X SKIPPED (WYLO_KEEPGROUP) caller_lr=0x%08X cia=0x%08X r1=0x%08X "
                     "r2=0x%08X\n",
                     gid, static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->cia),
                     static_cast<uint32_t>(ctx->gpr[1]), static_cast<uint32_t>(ctx->gpr[2]));
        diag_guest_stack_dump(ctx, "group_destroy-caller");
        return 0;
    }
    std::unique_lock<std::mutex> held(spu_group_lock);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    if (g->status == SPU_GROUP_RUNNING) return lv2_error(CELL_EBUSY);
    // A runner that outlived a terminate may still run: ask it again to stop.
    spu_group_stop_threads(g);
    auto none_runs = [&] {
        bool any = false;
        for_each_thread(*g, [&](SpuThread& t) { any |= running(t); });
        return !any;
    };
    // The result is not needed: each thread is checked by host_ended below, whether or not the
    // wait ran out.
    wait_rounds(held, g_stop_wait_rounds.load(), none_runs);
    // Released because the join blocks until runners are done, and they take this lock to say so;
    // holding it would deadlock.
    held.unlock();
    spu_group_join_host_threads(g);
    held.lock();
    for_each_thread(*g, [&](SpuThread& t) {
        if (!host_ended(&t)) {
            std::fprintf(stderr,
                         "[SPU] group_destroy id=0x%X: tid=0x%X still running after 5 s -- leaking its context rather "
                         "than freeing it under it\n",
                         gid, t.tid);
            // Its runner frees the record, the context and the store when it ends.
            state_of(t).store(SPU_SLOT_ORPHANED, std::memory_order_release);
            return;
        }
        free_thread(t);
    });
    // Freed after the threads, because the loop above still reads the group's slot_of and
    // index_mask.
    state_of(*g).store(SPU_SLOT_FREE, std::memory_order_release);
    held.unlock();
    std::fprintf(stderr, "[SPU] group_destroy id=0x%X  caller_lr=0x%08X cia=0x%08X r3..r6=%08X %08X %08X %08X\n", gid,
                 static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->cia), static_cast<uint32_t>(ctx->gpr[3]),
                 static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5]),
                 static_cast<uint32_t>(ctx->gpr[6]));
    return 0;
}

int64_t spu_lv2_thread_get_exit_status(PpuContext* ctx, Lv2SyscallTable*) {
    SpuThread* t = spu_thread_find(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    if (running(*t)) return lv2_error(CELL_ENOSYS);
    uint32_t out = lv2_arg32(ctx, 4);
    // Reads 0xFFFFFFFF when the host refused the runner thread, and 0 for a thread that has not
    // run since it was initialised.
    if (spu_guest_range(out, 4)) lv2_out_be32(out, spu_shared(t->exit_status).load(std::memory_order_relaxed));
    return 0;
}

// Takes a fresh snapshot of the argument block for the thread's next start; a lifted context that
// is already set up keeps the values it was given.
int64_t thread_set_argument(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), at = lv2_arg32(ctx, 4);
    if (SpuThread* t = spu_thread_find(tid)) {
        t->args_addr = at;
        read_args(at, t->args);
    }
    std::fprintf(stderr, "[SPU] thread_set_argument tid=0x%X arg=0x%08X\n", tid, at);
    return 0;
}

void spu_lv2_register_groups(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_SPU_INITIALIZE, spu_lv2_initialize},
        {SYS_SPU_GROUP_CREATE, spu_lv2_group_create},
        {SYS_SPU_GROUP_DESTROY, group_destroy},
        {SYS_SPU_THREAD_INITIALIZE, spu_lv2_thread_initialize},
        {SYS_SPU_GROUP_START, spu_lv2_group_start},
        {SYS_SPU_GROUP_TERMINATE, group_terminate},
        {SYS_SPU_GROUP_JOIN, group_join},
        {SYS_SPU_THREAD_GET_EXIT_STATUS, spu_lv2_thread_get_exit_status},
        {SYS_SPU_THREAD_SET_ARGUMENT, thread_set_argument},
    };
    lv2_register_entries(t, kEntries);
}
