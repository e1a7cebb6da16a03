/*
 * Runs SPU programs on host threads, as lifted code or in the interpreter, and turns the way they
 * stop into an exit status, a group exit or a fault. Both host thread entries end in
 * finish_runner, which publishes the status before it reports to the group. Interpreted runs work
 * on a temporary context with its own copy of the local store, and leave their outcome in the
 * thread-local t_interp, to be read on the same thread before its next run. A frame re-run takes
 * that same path for an SPU thread bound to an event queue.
 */
#include "spu/lv2_runner.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "spu/driver.h"
#include "src/core/memory/vm.h"
#include "spu/lv2_hooks.h"
#include "spu/coherency.h"
#include "spu/ls_watch.h"
#include "spu/mfc.h"
#include "spu/interp/interp.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

// The first stack pointer, 16 bytes below the end of the 256 KB store.
constexpr uint32_t kStackTop = 0x3FFF0;
constexpr uint32_t kRerunQueues = 64;
// The result of a run that could not start: unknown thread, no store or no memory.
constexpr uint32_t kBadRun = 0xFFFFFFFFu;

// One result per host thread, so that runs on different threads do not mix. The next run on the
// thread clears it.
thread_local SpuInterpResult t_interp{};

// Four of these switches change behaviour: g_done_event, g_rerun, g_rerun_async and g_frame_mbox.
// The others only print.
EnvSwitch g_args_dump{"SPU_ARGS_DUMP", ENV_SET};
EnvSwitch g_ctx_log{"SPU_CTX_LOG", ENV_SET};
EnvSwitch g_done_event{"RD_SPU_DONE_EVENT", ENV_SET};
EnvSwitch g_rerun{"RD_SPU_INTERP", ENV_SET};
EnvSwitch g_rerun_async{"RD_SPU_INTERP_ASYNC", ENV_SET};
EnvSwitch g_frame_mbox{"RD_SPU_FRAME_MBOX", ENV_SET};
EnvSwitch g_workdesc_dump{"SPU_WORKDESC_DUMP", ENV_SET};
EnvSwitch g_workdesc_hdr{"SPU_WORKDESC_HDR", ENV_SET};
EnvSwitch g_seed_dbg{"SPU_SEED_DBG", ENV_SET};
EnvSwitch g_speed{"SPU_SPEED", ENV_SET};

// Guards g_rerun_work, which holds the last nonzero work value of each queue below kRerunQueues.
std::mutex g_rerun_lock;
uint32_t g_rerun_work[kRerunQueues];
// Counts re-runs over all threads, so that the diagnostics can stop after the first few.
std::atomic<uint32_t> g_rerun_count{0};

// The store an interpreter run of the thread works on, with the thread's segments loaded.
uint8_t* loaded_store(SpuThread* t) {
    // A thread without a context uses its scratch store. Loading again restores the segments,
    // while bytes outside them keep what the last run left.
    uint8_t* ls = t->ctx ? t->ctx->ls : spu_thread_scratch(t);
    if (ls) spu_image_load_ls(t->segments, t->segment_count, ls);
    return ls;
}

uint64_t interp_steps() { return t_interp.steps; }
uint32_t interp_pc() { return t_interp.last_pc; }

// Prints only for early turns. The work value is read as an address only above 0x1000000 and when
// the bytes to be dumped fit in the guest space.
void rerun_diagnostics(uint32_t tid, uint32_t entry, uint32_t args, uint32_t work, uint32_t turn) {
    if (work > 0x1000000 && g_workdesc_dump.on() && turn < 3 && spu_guest_range(work, 256)) {
        std::fprintf(stderr, "[WORKDESC] tid=0x%X ea=0x%08X:%c", tid, work, '\n');
        for (uint32_t line = 0; line < 16; line++) {
            std::fprintf(stderr, "  +0x%03X:", line * 16);
            for (uint32_t w = 0; w < 4; w++) std::fprintf(stderr, " %08X", vm_read32(work + line * 16 + w * 4));
            std::fputc('\n', stderr);
        }
    }
    if (work > 0x1000000 && g_workdesc_hdr.on() && turn < 40 && spu_guest_range(work, 8))
        std::fprintf(stderr, "[WORKHDR] tid=0x%X ea=0x%08X w0=%u w1=%u f2=%g f3=%g%c", tid, work, vm_read32(work),
                     vm_read32(work + 4), 0.0, 0.0, '\n');
    if (g_seed_dbg.on() && turn < 12)
        std::fprintf(stderr, "[SPU-SEED] tid=0x%X entry=0x%05X args=0x%08X seed=0x%08X%c", tid, entry, args, work,
                     '\n');
}

} // namespace

SpuInterpResult& spu_interp_result() { return t_interp; }

// Returns null when memory runs out. The store pointer is set after the clearing, which would
// otherwise wipe it.
SpuContext* spu_ctx_new() {
    auto* c = new (std::nothrow) SpuContext;
    if (!c) return nullptr;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->ls = c->ls_inline;
    return c;
}

void spu_ctx_free(SpuContext* ctx) { delete ctx; }

// Ends what the coherency and MFC layers hold for this context. It frees no memory and must come
// before spu_ctx_free, while the pointer is still valid.
void spu_ctx_retire(SpuContext* ctx) {
    spu_coh_spu_forget(ctx);
    mfc_engine_release(ctx);
}

// Puts four 64-bit arguments into r3 to r6, high word first: 0x0000000112345678 gives 1 in element
// 0 and 0x12345678 in element 1. Elements 2 and 3 are not touched.
void spu_set_arg_registers(SpuContext* ctx, const uint64_t* args) {
    for (int i = 0; i < 4; i++) {
        ctx->gpr[3 + i][0] = static_cast<uint32_t>(args[i] >> 32);
        ctx->gpr[3 + i][1] = static_cast<uint32_t>(args[i]);
    }
}

// Returns the front word and empties the whole mailbox, not just one entry. Callers check the
// count first, because an empty mailbox has no meaningful front.
uint32_t spu_take_exit_word(SpuContext* ctx) {
    SpuWordFifo* q = &ctx->out_mbox;
    spu_fifo_lock(q);
    uint32_t w = q->front;
    q->head = 0;
    spu_shared(q->count).store(0, std::memory_order_release);
    spu_fifo_unlock(q);
    return w;
}

// Sets up a context from scratch, whatever it held before. The context must have no run in
// progress, as its store and mailboxes are cleared too.
void spu_context_init(SpuContext* ctx, const SpuContextSetup* s) {
    if (!ctx || !s) return;
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    ctx->ls = ctx->ls_inline;
    ctx->spu_id = s->tid;
    ctx->group_id = s->group_id;
    ctx->pc = s->entry & SPU_LS_MASK;
    int32_t by_pc = spu_fn_image_of(ctx->pc);
    // A positive image id from the setup wins; otherwise the image registered for the entry
    // address is used, and 0 if there is none. Setup 0 with lookup 3 gives 3; setup 0 with lookup
    // -1 gives 0.
    ctx->image_id = s->image_id > 0 ? s->image_id : (by_pc > 0 ? by_pc : 0);
    // The store has just been zeroed, so bytes outside the segments start as 0.
    if (s->segments) spu_image_load_ls(s->segments, s->segment_count, ctx->ls_inline);
    spu_set_arg_registers(ctx, s->args);
}

int spu_entry_is_lifted(uint32_t entry) { return spu_fn_registered_at(entry & SPU_LS_MASK); }

// The report is cleared first, so a null context gives status 0 without a fault.
void spu_run_lifted_thread(SpuContext* ctx, SpuLiftedReport* r) {
    *r = {};
    if (!ctx) return;
    std::fprintf(stderr, "[SPU] tid=0x%X RUNNING lifted image entry=0x%05X (image %d)\n", ctx->spu_id, ctx->pc,
                 ctx->image_id);
    ctx->status = SPU_STATUS_RUNNING;
    spu_exec_run(spu_indirect_branch, ctx);
    // An exit counts only with a word in the outbound mailbox, since that word is the status. A
    // stop without one, or with another code, is reported as a fault.
    bool stopped = ctx->status == SPU_STATUS_STOPPED && spu_fifo_count(&ctx->out_mbox) != 0;
    if (stopped && ctx->stop_code == SPU_STOP_THREAD_EXIT) {
        r->exit_status = spu_take_exit_word(ctx);
    } else if (stopped && ctx->stop_code == SPU_STOP_GROUP_EXIT) {
        r->group_exit = 1;
        r->group_exit_status = spu_take_exit_word(ctx);
    } else {
        r->fault = 1;
        spu_ls_watch_dump("thread-fault");
    }
    std::fprintf(stderr, "[SPU] tid=0x%X stopped (status=0x%X pc=0x%05X code=0x%X) -> status=%d%s%s\n", ctx->spu_id,
                 ctx->status, ctx->pc & SPU_LS_MASK, ctx->stop_code, static_cast<int>(r->exit_status),
                 r->group_exit ? " group-exit" : "", r->fault ? " FAULT" : "");
    mfc_engine_release(ctx);
}

namespace {
// The runner's last steps: the order other threads rely on.
void finish_runner(SpuThread* t, uint32_t status, uint32_t group_exit, uint32_t group_exit_status) {
    // Read before running is cleared, because from then on another thread may start the SPU thread
    // again and change these fields.
    uint32_t group = t->group_id, generation = t->run_generation;
    spu_shared(t->exit_status).store(status, std::memory_order_relaxed);
    // The release store makes the exit status visible to a thread that sees running at 0 with an
    // acquire load.
    spu_shared(t->running).store(0, std::memory_order_release);
    spu_group_thread_done(group, generation, group_exit, group_exit_status);
    // Comes last: the runner does not touch the thread object after this.
    spu_thread_host_ended(t);
}
} // namespace

void spu_host_lifted_thread(SpuThread* t) {
    SpuLiftedReport r{};
    spu_run_lifted_thread(t->ctx, &r);
    finish_runner(t, r.exit_status, r.group_exit, r.group_exit_status);
}

// A thread without a worker function ends at once with status 0.
void spu_host_worker_thread(SpuThread* t) {
    uint32_t status = t->worker ? t->worker(t->tid, t->args_addr, t->zero_word, t->worker_param) : 0;
    if (g_done_event.on() && t->bound_queue) {
        // The first data word holds the thread id in its high half and 2 in its low half: id 0x10
        // gives 0x0000001000000002. The event is sent while the thread still counts as running.
        lv2_event_queue_push(t->bound_queue, uint64_t{t->tid} << 32 | 2, status, 0, 0);
        std::fprintf(stderr, "[SPU-DONE-EVT] tid=0x%X rc=0x%X -> queue=%u\n", t->tid, status, t->bound_queue);
    }
    // Only the interpreter worker fills t_interp, and it ran on this same host thread. For other
    // workers the result could be left from something else, so it is not read.
    bool interp = t->worker == spu_thread_interp_run;
    finish_runner(t, status, interp ? t_interp.group_exit : 0, interp ? t_interp.group_exit_status : 0);
}

// Has the signature of a worker but uses only the id; entry, arguments and segments come from the
// thread object.
uint32_t spu_thread_interp_run(uint32_t tid, uint32_t, uint32_t, uint64_t) {
    SpuThread* t = spu_thread_find(tid);
    if (!t) return kBadRun;
    if (t->ctx && !t->ctx->ls) return kBadRun;
    uint8_t* ls = loaded_store(t);
    if (!ls) return kBadRun;
    if (g_args_dump.on() && t->args_addr && spu_guest_range(t->args_addr, 32)) {
        std::fprintf(stderr, "[SPU-ARGS] tid=0x%X args@0x%08X:", tid, t->args_addr);
        for (uint32_t i = 0; i < 8; i++) std::fprintf(stderr, " %08X", vm_read32(t->args_addr + 4 * i));
        std::fputc('\n', stderr);
    }
    std::fprintf(stderr, "[SPU-INTERP] tid=0x%X entry=0x%05X img=0x%08X args=0x%08X -> interpreting\n", tid,
                 t->entry & SPU_LS_MASK, t->image_descriptor, t->args_addr);
    uint32_t code = spu_interp_run_ls(ls, t->entry, t->args, tid, t->group_id, 0);
    std::fprintf(stderr, "[SPU-INTERP] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, code,
                 static_cast<unsigned long long>(interp_steps()), interp_pc() & SPU_LS_MASK);
    // Without a thread exit, so also after a group exit, the stop code itself is returned.
    return t_interp.exit_valid ? t_interp.exit_status : code;
}

// Interprets one program on a copy of the given store and returns its stop code. An inbound value
// of 0 means that no mailbox word is waiting for the program.
uint32_t spu_interp_run_ls(uint8_t* ls, uint32_t entry, const uint64_t* args, uint32_t tid, uint32_t group_id,
                           uint32_t inbound) {
    t_interp = {};
    // On the heap: these runs also happen on PPU threads, whose stacks were not sized for a context.
    SpuContext* c = spu_ctx_new();
    if (!c) return kBadRun;
    if (inbound) spu_fifo_push(&c->in_mbox, inbound);
    c->spu_id = tid;
    c->group_id = group_id;
    if (g_ctx_log.on())
        std::fprintf(stderr, "[spu-ctx] new job context %p image=%d entry=0x%05X\n", static_cast<void*>(c), -1,
                     entry & SPU_LS_MASK);
    c->image_id = -1;
    c->gpr[1][0] = kStackTop;
    // The program works on this copy, so the caller's store does not change until the copy back
    // after the run.
    std::memcpy(c->ls_inline, ls, SPU_LS_SIZE);
    if (args) spu_set_arg_registers(c, args);
    // Other threads can reach the context only between these two calls. It must be withdrawn
    // before it is freed, or live_ctx would point to released memory.
    if (tid) spu_thread_publish_ctx(tid, c);
    spu_interp_enter(c, entry & SPU_LS_MASK);
    if (tid) spu_thread_publish_ctx(tid, nullptr);
    t_interp.steps = c->step_count;
    t_interp.last_pc = c->pc;
    // Taking an exit word empties the outbound mailbox, so the delivery below happens only for a
    // word that was not an exit status.
    bool stopped = c->status == SPU_STATUS_STOPPED && spu_fifo_count(&c->out_mbox) != 0;
    if (stopped && c->stop_code == SPU_STOP_THREAD_EXIT) {
        t_interp.exit_valid = 1;
        t_interp.exit_status = spu_take_exit_word(c);
    } else if (stopped && c->stop_code == SPU_STOP_GROUP_EXIT) {
        t_interp.group_exit = 1;
        t_interp.group_exit_status = spu_take_exit_word(c);
    }
    if (spu_fifo_count(&c->out_intr_mbox) == 0 && spu_fifo_count(&c->out_mbox) != 0 && spu_lv2_hooks.mbox_deliver)
        spu_lv2_hooks.mbox_deliver(group_id, tid, 1, c->out_mbox.front);
    std::memcpy(ls, c->ls_inline, SPU_LS_SIZE);
    // Saved before the context that holds it is freed.
    uint32_t code = c->stop_code;
    spu_ctx_retire(c);
    spu_ctx_free(c);
    return code;
}

// Null for an unknown thread id.
uint8_t* spu_thread_ls_for_tid(uint32_t tid) {
    SpuThread* t = spu_thread_find(tid);
    return t ? spu_thread_store(t) : nullptr;
}

uint32_t spu_thread_group_of_tid(uint32_t tid) {
    SpuThread* t = spu_thread_find(tid);
    return t ? t->group_id : 0;
}

// The exclusive lock waits for readers holding the shared one, so once null is published none of
// them is still using the old context.
void spu_thread_publish_ctx(uint32_t tid, SpuContext* ctx) {
    SpuThread* t = spu_thread_find(tid);
    if (!t) return;
    std::unique_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
    t->live_ctx = ctx;
}

uint32_t spu_thread_take_pending_mbox(uint32_t tid) {
    SpuThread* t = spu_thread_find(tid);
    if (!t) return 0;
    std::unique_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
    // Read and cleared under one lock, so that a word is handed out once. A return of 0 means
    // nothing was pending or the thread is unknown.
    uint32_t w = t->pending_mbox;
    t->pending_mbox = 0;
    return w;
}

// Runs the program again on the calling thread and returns only when it has stopped: 1 after a
// run, 0 when there was nothing to run or the switches forbid it.
int32_t spu_interp_frame_rerun(int32_t queue_id, uint32_t work) {
    if (!g_rerun.on() || g_rerun_async.on()) return 0;
    if (queue_id >= 0 && static_cast<uint32_t>(queue_id) < kRerunQueues) {
        std::lock_guard<std::mutex> hold(g_rerun_lock);
        uint32_t& remembered = g_rerun_work[queue_id];
        // A call with work 0 uses the last nonzero value given for the same queue. Queue ids
        // outside 0 to 63 are not remembered.
        if (work) remembered = work;
        else work = remembered;
    }
    SpuThread* t = nullptr;
    // Takes the first thread in table order that is bound to the queue and has an image.
    for (SpuThread& s : spu_threads)
        if (spu_thread_in_use(s) && s.bound_queue == static_cast<uint32_t>(queue_id) && s.image_descriptor) {
            t = &s;
            break;
        }
    if (!t) return 0;
    uint8_t* ls = loaded_store(t);
    if (!ls) return 0;
    uint32_t turn = g_rerun_count.fetch_add(1);
    std::fprintf(stderr, "[SPU-FRAME] tid=0x%X q=%u work=0x%08X -> re-run\n", t->tid, static_cast<uint32_t>(queue_id),
                 work);
    rerun_diagnostics(t->tid, t->entry & SPU_LS_MASK, t->args_addr, work, turn);
    auto start = std::chrono::steady_clock::now();
    // The work value reaches the program through its inbound mailbox only when g_frame_mbox is on.
    uint32_t code = spu_interp_run_ls(ls, t->entry, t->args, t->tid, t->group_id, g_frame_mbox.on() ? work : 0);
    if (g_speed.on() && turn < 20) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "[spu-speed] tid=0x%X %llu insns in %.3f s = %.1f M/s%c", t->tid,
                     static_cast<unsigned long long>(interp_steps()), s, s > 0 ? interp_steps() / s / 1e6 : 0.0, '\n');
    }
    std::fprintf(stderr, "[SPU-FRAME] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", t->tid, code,
                 static_cast<unsigned long long>(interp_steps()), interp_pc() & SPU_LS_MASK);
    return 1;
}
