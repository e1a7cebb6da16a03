#include "spu/spurs/kernel.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/thread.h"
#include "spu/fingerprint.h"
#include "spu/interp/decode_cache.h"
#include "spu/lv2_runner.h"
#include "spu/registry.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_waits.h"
#include "src/core/calls/guest_call.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

std::atomic<uint64_t (*)(SpuContext*, uint32_t)> spurs_select_hook{nullptr};

namespace {

constexpr uint32_t kDmaTag = 0x1F;
constexpr uint32_t kUnliftedReportsMax = 16;
constexpr int kRefusedLinesMax = 32;

// Never destroyed: detached threads may still wait on their records' condition variables at exit,
// and a condition variable destroyed under a waiter hangs the exit on some hosts.
struct KernelTable {
    SpursKernel records[SPURS_KERNELS_MAX];
    // Claims, frees and lookups of records, and the count of their users.
    std::mutex lock;
    std::condition_variable cv;
};
KernelTable& g_table = *new KernelTable(); // value-initialised: the records start zeroed
SpursKernel (&g_kernels)[SPURS_KERNELS_MAX] = g_table.records;
std::mutex& g_table_lock = g_table.lock;
std::condition_variable& g_table_cv = g_table.cv;
std::atomic<uint32_t> g_threads_running{0};

std::mutex g_unlifted_lock;
uint64_t g_unlifted[kUnliftedReportsMax];
uint32_t g_unlifted_count = 0;
std::atomic<int> g_refused_lines{0};
std::atomic<uint32_t> g_refused{0};

thread_local uint32_t t_returned_to_kernel = 0;

struct ThreadStart {
    SpursKernel* k;
    SpursThreadDone* done;
    void (*body)(SpursKernel*, uint32_t);
    uint32_t index;
};

void thread_main(void* p) {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    s.body(s.k, s.index);
    std::lock_guard<std::mutex> hold(s.k->thread_lock);
    s.done->done = true;
    g_threads_running.fetch_sub(1);
    s.k->thread_cv.notify_all();
}

bool start_thread(SpursKernel* k, SpursThreadDone* done, void (*body)(SpursKernel*, uint32_t), uint32_t index,
                  size_t stack, const char* name) {
    {
        std::lock_guard<std::mutex> hold(k->thread_lock);
        *done = {true, false};
    }
    g_threads_running.fetch_add(1);
    auto* s = new ThreadStart{k, done, body, index};
    if (host_thread_start_detached(thread_main, s, stack, name)) return true;
    delete s;
    g_threads_running.fetch_sub(1);
    std::lock_guard<std::mutex> hold(k->thread_lock);
    *done = {false, false};
    return false;
}

void spu_thread(SpursKernel* k, uint32_t index);

// A cycle starts from a zeroed context and a fresh slot. The slot's own thread makes them, so that
// the manager, which often runs on the waking game thread's processor, does not clear every SPU's
// local store in turn before the first one starts; nothing else reaches either in between.
void make_slot(SpursKernel* k, uint32_t index) {
    SpursKernelSpu* s = &k->spus[index];
    SpuContext* c = s->context;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->ls = c->ls_inline;
    c->spurs_spu = s;
    *s = SpursKernelSpu{k, index, c, WID_NONE, WID_NONE, ~0ull, {}, {}, {}, {}, 0, 0, 0, nullptr, 0, ~0ull};
}

struct SpuHostStart {
    SpursKernel* k;
    uint32_t index;
};

// Runs the slot's cycles as the manager asks for them, each told as a thread's end.
void spu_host_main(void* p) {
    const SpuHostStart s = *static_cast<SpuHostStart*>(p);
    delete static_cast<SpuHostStart*>(p);
    SpursKernel* k = s.k;
    SpursSpuHost& h = k->spu_hosts[s.index];
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(k->thread_lock);
            h.cv.wait(hold, [&] { return h.go; });
            h.go = false;
        }
        make_slot(k, s.index);
        spu_thread(k, s.index);
        {
            std::lock_guard<std::mutex> hold(k->thread_lock);
            k->spu_threads[s.index].done = true;
            g_threads_running.fetch_sub(1);
        }
        // Woken after the lock is free: a manager woken under it would only block on it again.
        k->thread_cv.notify_all();
    }
}

// One cycle of the slot's SPU thread, on its parked host thread (made on the slot's first cycle).
bool start_spu_thread(SpursKernel* k, uint32_t index) {
    SpursSpuHost& h = k->spu_hosts[index];
    std::unique_lock<std::mutex> hold(k->thread_lock);
    if (!h.present) {
        auto* s = new SpuHostStart{k, index};
        h.present = host_thread_start_detached(spu_host_main, s, SPURS_KERNEL_SPU_STACK, "spurs-spu");
        if (!h.present) {
            delete s;
            k->spu_threads[index] = {false, false};
            return false;
        }
    }
    k->spu_threads[index] = {true, false};
    g_threads_running.fetch_add(1);
    h.go = true;
    hold.unlock();
    h.cv.notify_one();
    return true;
}

void join_thread(SpursKernel* k, SpursThreadDone* done) {
    std::unique_lock<std::mutex> hold(k->thread_lock);
    if (!done->running) return;
    k->thread_cv.wait(hold, [&] { return done->done; });
    *done = {false, false};
}

bool stopping(SpursKernel* k) {
    std::lock_guard<std::mutex> hold(k->event_lock);
    return k->stop != 0;
}

// A workload that the manager should start SPUs for.
bool has_work(uint32_t in) {
    const uint16_t signal = load16(in + SIGNAL);
    const bool flag_raised = load32(in + WORKLOAD_FLAG) == 0;
    const uint8_t receiver = load8(in + FLAG_RECEIVER);
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (load8(in + WORKLOAD_STATE + w) != WL_RUNNABLE) continue;
        if (load64(info_at(in, w) + INFO_PRIORITY) == 0) continue;
        if ((load8(in + MAX_CONTENTION + w) & 0x0F) == 0) continue;
        if (load8(in + READY_COUNT + w) != 0 || (signal & wid_bit16(w)) || (flag_raised && receiver == w))
            return true;
    }
    return false;
}

// The idle SPU's work test (under the record's lock).
bool spu_has_work(const SpursKernelSpu* s, uint32_t in, uint8_t bit) {
    if (load8(in + SYS_SRV_MESSAGE) & bit) return true;
    const uint16_t signal = load16(in + SIGNAL);
    const bool flag_raised = load32(in + WORKLOAD_FLAG) == 0;
    const uint8_t receiver = load8(in + FLAG_RECEIVER);
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (!(s->runnable & wid_bit16(w)) || !s->priority[w]) continue;
        uint8_t contention = load8(in + CONTENTION + w);
        if (contention >= load8(in + MAX_CONTENTION + w)) continue;
        if ((signal & wid_bit16(w)) || (flag_raised && receiver == w)) return true;
        uint8_t ready = load8(in + READY_COUNT + w), idle = load8(in + IDLE_REQUEST + w);
        if (ready && std::min<uint8_t>(ready, 8) + std::min<uint8_t>(idle, 8) > contention) return true;
    }
    return false;
}

// Every SPU is idle: those that still run have their idle bit set (an SPU that left on this exit
// cleared both its bits, so the last ones can still see the whole instance idle).
bool all_idle(uint32_t in) {
    if (!(load8(in + FLAGS) & FLAGS_EXIT_IF_NO_WORK)) return false;
    const uint32_t all = (1u << std::min<uint32_t>(load8(in + SPU_COUNT), KERNEL_SPUS_MAX)) - 1;
    return ((load8(in + IDLE_SPUS) | ~uint32_t{load8(in + SPU_ON)}) & all) == all;
}

// The SPU leaves the workload: its status bit goes. The last SPU to leave a workload that shuts
// down finishes the shutdown (state 3 to 4); answers that workload's bit (1 << wid) then.
uint32_t leave_workload(uint32_t in, uint32_t w, uint8_t bit) {
    uint8_t old = fetch_and<uint8_t>(in + WORKLOAD_STATUS + w, static_cast<uint8_t>(~bit));
    if (load8(in + WORKLOAD_STATE + w) == WL_SHUTTING_DOWN && (old & bit) && (old & ~bit) == 0 &&
        compare_exchange<uint8_t>(in + WORKLOAD_STATE + w, WL_SHUTTING_DOWN, WL_SHUT_DOWN))
        return 1u << w;
    return 0;
}

// Shutdowns done: their completion bit, and the events due for a hook or a waiter.
uint32_t mark_shut_down(uint32_t in, uint32_t shut) {
    uint32_t notify = 0;
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (!(shut & (1u << w))) continue;
        uint8_t ev = fetch_or<uint8_t>(in + WORKLOAD_EVENT + w, EV_SHUTDOWN_DONE) | EV_SHUTDOWN_DONE;
        if (ev & (EV_HOOK_SET | EV_WAITER)) notify |= wid_bit32(w);
    }
    return notify;
}

void post_events(SpursKernel* k, uint32_t notify) {
    if (!notify) return;
    std::lock_guard<std::mutex> ev(k->event_lock);
    k->pending_events |= notify;
    k->event_cv.notify_all();
}

// The system service: the terminate and update messages. True when the SPU must end.
bool system_service(SpursKernel* k, SpursKernelSpu* s, uint8_t bit) {
    const uint32_t in = k->instance;
    std::unique_lock<std::mutex> hold(k->lock);
    const bool terminate = (load8(in + TERMINATE_MESSAGE) & bit) != 0;
    if (terminate) fetch_and<uint8_t>(in + SPU_ON, static_cast<uint8_t>(~bit));
    if (!(load8(in + UPDATE_MESSAGE) & bit)) return terminate;
    fetch_and<uint8_t>(in + UPDATE_MESSAGE, static_cast<uint8_t>(~bit));
    hold.unlock();
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        uint8_t p = load8(info_at(in, w) + INFO_PRIORITY + s->spu_index);
        s->priority[w] = p ? static_cast<uint8_t>(16 - p) : 0;
        s->unique_id[w] = load8(info_at(in, w) + INFO_UNIQUE_ID);
    }
    hold.lock();
    uint16_t runnable = 0;
    uint32_t shut = 0;
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (load8(in + WORKLOAD_STATE + w) == WL_RUNNABLE) {
            fetch_or<uint8_t>(in + WORKLOAD_STATUS + w, bit);
            runnable = static_cast<uint16_t>(runnable | wid_bit16(w));
        } else {
            shut |= leave_workload(in, w, bit);
        }
    }
    s->runnable = runnable;
    uint32_t notify = mark_shut_down(in, shut);
    hold.unlock();
    post_events(k, notify);
    return terminate;
}

enum class Idle { POLL, LEAVE };

Idle idle_wait(SpursKernel* k, uint32_t in, SpursKernelSpu* s, uint8_t bit) {
    std::unique_lock<std::mutex> hold(k->lock);
    for (;;) {
        if (spu_has_work(s, in, bit)) {
            if (all_idle(in)) {
                fetch_or<uint8_t>(in + IDLE_SPUS, bit);
                return Idle::LEAVE;
            }
            fetch_and<uint8_t>(in + IDLE_SPUS, static_cast<uint8_t>(~bit));
            return Idle::POLL;
        }
        uint8_t old = fetch_or<uint8_t>(in + IDLE_SPUS, bit);
        bool leave = all_idle(in);
        if (!(old & bit) || leave) return leave ? Idle::LEAVE : Idle::POLL;
        k->work_cv.wait_for(hold, std::chrono::milliseconds(spurs_waits().kernel_idle_ms.load()));
    }
}

void leave_idle(SpursKernel* k, uint32_t in, uint8_t bit) {
    std::unique_lock<std::mutex> hold(k->lock);
    const uint8_t clear = static_cast<uint8_t>(~bit);
    // A shutdown may be waiting for this SPU: leaving finishes it as the system service would.
    uint32_t shut = 0;
    for (uint32_t w = 0; w < WID_COUNT; w++)
        shut |= leave_workload(in, w, bit);
    fetch_and<uint8_t>(in + IDLE_SPUS, clear);
    fetch_and<uint8_t>(in + SPU_ON, clear);
    fetch_and<uint8_t>(in + SPU_ON_TRACE, clear);
    fetch_or<uint8_t>(in + UPDATE_MESSAGE, bit);
    uint32_t notify = mark_shut_down(in, shut);
    k->work_cv.notify_all();
    hold.unlock();
    post_events(k, notify);
}

void ls_put32(SpuContext* c, uint32_t at, uint32_t v) {
    ls_store32(c->ls, at, v);
}
void ls_put64(SpuContext* c, uint32_t at, uint64_t v) {
    ls_put32(c, at, static_cast<uint32_t>(v >> 32));
    ls_put32(c, at + 4, static_cast<uint32_t>(v));
}

void report_unlifted(uint64_t module, uint64_t fp, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_unlifted_lock);
    if (g_unlifted_count >= kUnliftedReportsMax) return;
    for (uint32_t i = 0; i < g_unlifted_count; i++)
        if (g_unlifted[i] == fp) return;
    g_unlifted[g_unlifted_count++] = fp;
    std::fprintf(stderr, "[spurs-kern] module at 0x%llX (fp=0x%016llX, %u bytes) not lifted: interpreting\n",
                 static_cast<unsigned long long>(module), static_cast<unsigned long long>(fp), size);
}

// Copies the selected workload's module into local store when another one is there. False when it
// cannot be loaded.
bool load_module(SpursKernelSpu* s, uint32_t in, uint32_t wid) {
    const uint32_t info = info_at(in, wid);
    const uint64_t pm = load64(info + INFO_PM_ADDRESS);
    if (pm == s->loaded_module) return true;
    const uint32_t size = load32(info + INFO_SIZE), at = static_cast<uint32_t>(pm);
    if (at == 0 || size == 0 || size > SPURS_PM_SIZE_MAX || !in_guest(at, size)) {
        // One line each time an SPU meets the module, not one per selection.
        if (s->refused_module != pm && report_turn(g_refused_lines, kRefusedLinesMax))
            std::fprintf(stderr, "[spurs-kern] wid %u: module 0x%llX size 0x%X cannot be loaded\n", wid,
                         static_cast<unsigned long long>(pm), size);
        s->refused_module = pm;
        // Counted after its line: a reader of the count sees the line too.
        g_refused.fetch_add(1);
        return false;
    }
    SpuContext* c = s->context;
    std::memcpy(c->ls + SPURS_PM_LS, vm_base + at, size);
    const uint64_t fp = spu_image_fingerprint(c->ls + SPURS_PM_LS, size);
    s->image_id = 0;
    s->lifted_entry = spu_img_registry_find(fp, &s->image_id);
    if (!s->lifted_entry) report_unlifted(pm, fp, size);
    s->loaded_module = pm;
    s->loaded_unique_id = load8(info + INFO_UNIQUE_ID);
    return true;
}

void fill_kernel_area(SpursKernelSpu* s, uint32_t in) {
    SpuContext* c = s->context;
    ls_put64(c, 0x1C0, in);
    ls_put32(c, 0x1C8, s->spu_index);
    ls_put32(c, 0x1CC, kDmaTag);
    ls_put64(c, 0x1D0, s->loaded_module);
    ls_put32(c, 0x1D8, s->loaded_unique_id);
    ls_put32(c, 0x1DC, s->current_wid);
    ls_put32(c, 0x1E0, SPURS_EXIT_TO_KERNEL);
    ls_put32(c, 0x1E4, SPURS_SELECT_WORKLOAD);
    c->ls[0x1E8] = c->ls[0x1E9] = 0;
    c->ls[0x1EA] = s->initialised;
    c->ls[0x1EB] = s->idle;
    c->ls[0x1EC] = static_cast<uint8_t>(s->runnable >> 8);
    c->ls[0x1ED] = static_cast<uint8_t>(s->runnable);
    c->ls[0x1EE] = c->ls[0x1EF] = 0;
    std::memcpy(c->ls + 0x220, s->unique_id, WID_COUNT);
}

// Kernel-mode selections and module runs until nothing is selected.
void run_workloads(SpursKernelSpu* s, uint32_t in) {
    for (;;) {
        uint64_t r = spurs_kernel_select_workload(s, false);
        uint32_t wid = static_cast<uint32_t>(r >> 32);
        if (wid >= WID_COUNT) return;
        if (!load_module(s, in, wid)) {
            std::this_thread::yield();
            return; // the system service and the idle wait come between refusals
        }
        fill_kernel_area(s, in);
        const uint32_t info = info_at(in, wid);
        spurs_policy_module_run(s->context, s->lifted_entry, s->image_id, load64(info + INFO_DATA),
                                s->loaded_module, static_cast<uint32_t>(r));
    }
}

void spu_thread_cycles(SpursKernel* k, SpursKernelSpu* s, uint32_t index);

// The context outlives the cycle for the next start: it leaves the reservation table and its
// engine first, so that nothing reaches it while it is made again. The host thread keeps nothing of
// the cycle either, as a thread that ended would not.
void spu_thread(SpursKernel* k, uint32_t index) {
    SpursKernelSpu* s = &k->spus[index];
    spurs_policy_thread_begin();
    spu_thread_cycles(k, s, index);
    spu_ctx_retire(s->context);
    spu_interp_release_thread();
}

void spu_thread_cycles(SpursKernel* k, SpursKernelSpu* s, uint32_t index) {
    const uint32_t in = k->instance;
    const uint8_t bit = static_cast<uint8_t>(1u << index);
    for (;;) {
        if (!s->initialised) {
            s->initialised = 1;
            fetch_or<uint8_t>(in + SPU_ON, bit);
            fetch_or<uint8_t>(in + SPU_ON_TRACE, bit);
        }
        if (system_service(k, s, bit)) return;
        bool leave = false;
        for (;;) {
            uint64_t r = spurs_kernel_select_workload(s, true);
            if ((r >> 32) < WID_COUNT) break;
            if (!s->idle) break;
            if (idle_wait(k, in, s, bit) == Idle::LEAVE) {
                leave = true;
                break;
            }
        }
        if (leave) {
            leave_idle(k, in, bit);
            return;
        }
        if (!s->idle) run_workloads(s, in);
    }
}

void manager_thread(SpursKernel* k, uint32_t) {
    const uint32_t in = k->instance;
    for (;;) {
        const bool exit_idle = (load8(in + FLAGS) & FLAGS_EXIT_IF_NO_WORK) != 0;
        if (exit_idle) {
            std::unique_lock<std::mutex> ev(k->event_lock);
            for (;;) {
                if (k->stop) return;
                store<uint8_t>(in + WAKE_DIRTY, 0);
                if (has_work(in)) break;
                store<uint8_t>(in + MANAGER_WAITING, 1);
                k->manager_cv.wait(ev, [&] { return k->stop || load8(in + WAKE_DIRTY); });
                store<uint8_t>(in + MANAGER_WAITING, 0);
            }
        }
        if (stopping(k)) return;
        for (uint32_t i = 0; i < k->spu_count; i++) {
            SpursKernelSpu* s = &k->spus[i];
            if (!s->context) s->context = spu_ctx_new();
            if (s->context) start_spu_thread(k, i);
        }
        for (uint32_t i = 0; i < k->spu_count; i++)
            join_thread(k, &k->spu_threads[i]);
        if (!exit_idle || stopping(k)) return;
    }
}

void event_thread(SpursKernel* k, uint32_t) {
    const uint32_t in = k->instance;
    for (;;) {
        uint32_t taken;
        bool stop;
        {
            std::unique_lock<std::mutex> ev(k->event_lock);
            k->event_cv.wait(ev, [&] { return k->pending_events || k->stop; });
            taken = k->pending_events;
            k->pending_events = 0;
            stop = k->stop != 0;
        }
        for (uint32_t w = 0; w < WID_COUNT; w++) {
            if (!(taken & wid_bit32(w))) continue;
            uint32_t hook = load32(block_at(in, w) + BLOCK_COMPLETION_HOOK + 4);
            if (hook) {
                guest_call(hook, in, w, load64(block_at(in, w) + BLOCK_COMPLETION_HOOK_ARG), 0, 0, 0, 0, 0);
                uint8_t ev = fetch_or<uint8_t>(in + WORKLOAD_EVENT + w, EV_HOOK_DELIVERED);
                if (!(ev & EV_WAITER)) continue;
            }
            std::lock_guard<std::mutex> ev(k->event_lock);
            k->shutdown_count[w]++;
            k->event_cv.notify_all();
        }
        if (!taken && stop) return;
    }
}

SpursKernel* find_locked(uint32_t instance) {
    for (SpursKernel& k : g_kernels)
        if (k.instance == instance) return &k;
    return nullptr;
}

} // namespace

uint32_t& spurs_returned_to_kernel() {
    return t_returned_to_kernel;
}

uint32_t spurs_kernel_threads_running() {
    return g_threads_running.load();
}
uint32_t spurs_kernel_modules_refused() {
    return g_refused.load();
}

SpursKernel* spurs_kernel_acquire(uint32_t instance) {
    if (!instance) return nullptr;
    std::lock_guard<std::mutex> hold(g_table_lock);
    SpursKernel* k = find_locked(instance);
    if (k) k->users++;
    return k;
}

void spurs_kernel_release(SpursKernel* k) {
    if (!k) return;
    std::lock_guard<std::mutex> hold(g_table_lock);
    k->users--;
    g_table_cv.notify_all();
}

void spurs_kernel_start(uint32_t instance, uint32_t spu_count) {
    spurs_select_hook.store(spurs_kernel_select_from_ctx);
    if (!instance) return;
    SpursKernel* k = nullptr;
    for (;;) {
        std::unique_lock<std::mutex> hold(g_table_lock);
        if (find_locked(instance)) {
            hold.unlock();
            spurs_kernel_stop(instance); // never re-initialised under its own threads
            continue;
        }
        k = find_locked(0);
        if (!k) {
            std::fprintf(stderr, "[spurs-kern] more than %d SPURS instances\n", SPURS_KERNELS_MAX);
            return;
        }
        k->instance = instance;
        break;
    }
    // The record is claimed and has no threads: its fields are ours until the threads start.
    k->spu_count = std::min<uint32_t>(spu_count, KERNEL_SPUS_MAX);
    k->stop = 0;
    k->pending_events = 0;
    std::memset(k->shutdown_count, 0, sizeof k->shutdown_count);
    k->manager_thread = k->event_thread = {};
    for (auto& t : k->spu_threads)
        t = {};
    start_thread(k, &k->event_thread, event_thread, 0, SPURS_KERNEL_STACK, "spurs-event");
    start_thread(k, &k->manager_thread, manager_thread, 0, SPURS_KERNEL_STACK, "spurs-manager");
}

void spurs_kernel_stop(uint32_t instance) {
    SpursKernel* k = spurs_kernel_acquire(instance);
    if (!k) return;
    {
        std::lock_guard<std::mutex> ev(k->event_lock);
        k->stop = 1;
        store<uint8_t>(instance + MANAGER_EXITING, 1);
        k->manager_cv.notify_all();
        k->event_cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(k->lock);
        store<uint8_t>(instance + TERMINATE_MESSAGE, 0xFF);
        store<uint8_t>(instance + SYS_SRV_MESSAGE, 0xFF);
        k->work_cv.notify_all();
    }
    join_thread(k, &k->manager_thread);
    join_thread(k, &k->event_thread);
    std::unique_lock<std::mutex> hold(g_table_lock);
    k->users--;
    g_table_cv.wait(hold, [&] { return k->users == 0 || k->instance != instance; });
    if (k->instance == instance) k->instance = 0;
    g_table_cv.notify_all();
}

// The wakes below come after the lock is released: a thread woken under it, often onto the waker's
// own processor, would run only to block on it again. Passing through the lock still orders a wake
// after a waiter's test.
void spurs_kernel_wake(uint32_t instance) {
    SpursKernel* k = spurs_kernel_acquire(instance);
    if (!k) return;
    { std::lock_guard<std::mutex> hold(k->lock); }
    k->work_cv.notify_all();
    spurs_kernel_release(k);
}

void spurs_kernel_wakeup(uint32_t instance) {
    SpursKernel* k = spurs_kernel_acquire(instance);
    if (!k) return;
    bool waiting;
    {
        std::lock_guard<std::mutex> ev(k->event_lock);
        store<uint8_t>(instance + WAKE_DIRTY, 1);
        waiting = load8(instance + MANAGER_WAITING) != 0;
    }
    if (waiting) k->manager_cv.notify_all();
    spurs_kernel_release(k);
    spurs_kernel_wake(instance);
}

void spurs_kernel_post_shutdown(uint32_t instance, uint32_t wid) {
    if (wid >= WID_COUNT) return;
    SpursKernel* k = spurs_kernel_acquire(instance);
    if (!k) return;
    {
        std::lock_guard<std::mutex> ev(k->event_lock);
        k->pending_events |= wid_bit32(wid);
        k->event_cv.notify_all();
    }
    spurs_kernel_release(k);
}

void spurs_kernel_wait_shutdown(uint32_t instance, uint32_t wid) {
    if (wid >= WID_COUNT) return;
    SpursKernel* k = spurs_kernel_acquire(instance);
    if (!k) return;
    {
        std::unique_lock<std::mutex> ev(k->event_lock);
        k->event_cv.wait(ev, [&] { return k->shutdown_count[wid] != 0 || k->stop; });
        if (k->shutdown_count[wid]) k->shutdown_count[wid]--;
    }
    spurs_kernel_release(k);
}
