#include "spu/driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/shadow_stack.h"
#include "spu/branch_miss.h"
#include "spu/interrupts.h"
#include "spu/lockstep.h"
#include "spu/ls_watch.h"
#include "spu/lv2_hooks.h"
#include "spu/registry.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"
#include "src/core/process/report_cap.h"

// The lv2 layer's hooks: the stop slot is the driver's stop handler.
SpuLv2Hooks spu_lv2_hooks = {};

namespace {

// Local-store addresses that translated code never serves itself: SPURS entry points and the
// job manager's return address.
constexpr uint32_t kPolicyEntry = 0xA00;
constexpr uint32_t kTaskSyscall = 0xA70;
constexpr uint32_t kKernelSelect = 0x290;
constexpr uint32_t kKernelExit = 0x808;
constexpr uint32_t kJobReturn = 0x3FF00;
constexpr uint32_t kJobCodeBase = 0x3000;
constexpr int32_t kInterpretedImage = 23;
constexpr uint32_t kDrainSites = 24;

struct Settings {
    bool unwinding;
    uint32_t depth_max;
    bool tailret;
    bool stop_halts;
    bool argwatch;
};

Settings read_settings() {
    Settings s{};
    s.unwinding = env_rule_holds(env_get("PS3_SPU_HALT_UNWIND"), ENV_FIRST_1) || host_shadow_stacks_enforced();
    const char* depth = env_get("SPU_HOST_DEPTH_MAX");
    s.depth_max = env_rule_holds(depth, ENV_SET_NONEMPTY) ? static_cast<uint32_t>(std::strtoll(depth, nullptr, 0))
                                                          : SPU_HOST_DEPTH_DEFAULT;
    s.tailret = env_rule_holds(env_get("SPU_TAILRET"), ENV_FIRST_1);
    s.stop_halts = env_rule_holds(env_get("WYLO_STOP_HALT"), ENV_SET);
    s.argwatch = env_rule_holds(env_get("SPU_ARGWATCH"), ENV_SET);
    return s;
}
const Settings& settings() { return env_cached<Settings, read_settings>(); }

thread_local int t_active = 0;
thread_local SpuJumpBuffer t_jump;

std::atomic<int> g_rwh_runs{0};
std::atomic<int> g_argwatch_lines{0};
std::atomic<int> g_depth_reported{0};
std::atomic<int> g_drain_resume_lines{0};
std::atomic<int> g_halt_armed_lines{0};
std::atomic<int> g_halt_regs_lines{0};

bool irq_pending(const SpuContext* ctx) {
    return (spu_shared(const_cast<SpuContext*>(ctx)->event_status).load(std::memory_order_relaxed) &
            ctx->event_mask) != 0;
}

// Counts the step, or hands it to the lockstep tick and the per-step hook, which always see a step
// to local store 0 of a job with an image. `hooks`: spu_step_hooks_state() for this step.
inline void pre_step(SpuContext* ctx, SpuLiftedFn fn, int hooks) {
    if (__builtin_expect(hooks != 0, 0) ||
        (ctx->step_count != 0 && (ctx->pc & SPU_LS_MASK) == 0 && ctx->kernel_call_flag == 0 && ctx->image_id > 0)) {
        spu_lockstep_quantum(ctx);
        spu_step_hook(ctx, fn);
    } else {
        ctx->step_count++;
    }
}

void trampoline(SpuContext* ctx) {
    const bool tailret = settings().tailret;
    while (SpuLiftedFn fn = ctx->next_fn) {
        if (tailret && ctx->host_depth != 0 && ((ctx->gpr[0][0] ^ ctx->pc) & SPU_LS_MASK) == 0) {
            ctx->next_fn = nullptr;
            return;
        }
        ctx->next_fn = nullptr;
        int hooks = spu_step_hooks_state();
        pre_step(ctx, fn, hooks);
        if (__builtin_expect(ctx->irq_enable != 0, 0) && irq_pending(ctx)) fn = spu_irq_take(ctx, fn);
        if (__builtin_expect(hooks > 0, 0)) spu_pc_histogram_step(ctx);
        ctx->pc_history[ctx->pc_history_count++ & 7] = ctx->pc & SPU_LS_MASK;
        fn(ctx);
    }
}

// One arrival at the driver's jump point: the first, or a restart at pc.
void run_from(SpuLiftedFn entry, SpuContext* ctx, int32_t arrival) {
    if (arrival == SPU_JUMP_RESTART) {
        ctx->host_depth = 0;
        ctx->irq_frame = nullptr;
        ctx->next_fn = nullptr;
        spu_indirect_branch(ctx);
    } else {
        entry(ctx);
        if (settings().argwatch && report_turn(g_argwatch_lines, 8))
            std::fprintf(stderr, "[argwatch] after entry(): img=%d pc=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                         ctx->image_id, ctx->pc, spu_word(ctx, 2), spu_word(ctx, 3), spu_word(ctx, 4));
    }
    spu_host_depth_check(ctx);
    trampoline(ctx);
}

// True when a stop or halt ended the run.
bool run(SpuLiftedFn entry, SpuContext* ctx) {
    SpuJumpBuffer* jb = &t_jump;
    jb->fast = !settings().unwinding;
    jb->code = SPU_JUMP_NONE;
    if (jb->fast) {
        int32_t arrival = SPU_JUMP_POINT(jb);
        if (arrival != SPU_JUMP_END) {
            run_from(entry, ctx, arrival);
            return false;
        }
    } else {
        for (int32_t arrival = SPU_JUMP_NONE;;) {
            try {
                run_from(entry, ctx, arrival);
                return false;
            } catch (const SpuUnwind& u) {
                if (u.target != jb) throw;
                arrival = u.target->code;
            }
            if (arrival == SPU_JUMP_END) break;
        }
    }
    ctx->next_fn = nullptr;
    ctx->irq_frame = nullptr;
    return true;
}

// The thread's driver state around a run; restored however the run is left, so that an outer
// run's jump point holds again.
struct DriverScope {
    int was_active;
    SpuJumpBuffer outer;
    DriverScope() : was_active(t_active) {
        if (was_active) outer = t_jump;
        t_active = 1;
    }
    ~DriverScope() {
        t_active = was_active;
        if (was_active) t_jump = outer;
    }
};

// Targets that only the branch-miss handler serves, and contexts whose every branch it takes.
inline bool goes_to_miss_handler(SpuContext* ctx, uint32_t t) {
    return spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0 || ctx->irq_saved != 0 ||
           t == kPolicyEntry || t == kTaskSyscall || ctx->image_id == kInterpretedImage ||
           (ctx->kernel_call_flag ? t == kKernelSelect || t == kKernelExit : t == kJobReturn) || spu_branch_trace_on();
}

// The whole dispatch rule for target t.
__attribute__((noinline)) uint64_t dispatch(SpuContext* ctx, uint32_t t) {
    if (goes_to_miss_handler(ctx, t)) return spu_branch_miss(ctx);
    int32_t j = t >= kJobCodeBase ? ctx->job_image_id : 0;
    SpuLiftedFn f = spu_resolve_target(ctx, t, j);
    if (!f) return spu_branch_miss(ctx);
    ctx->pc = t;
    ctx->job_image_id = j;
    return f(ctx);
}

void unlink_irq_frame(SpuContext* ctx, SpuIrqFrame* frame) {
    if (ctx->irq_frame == frame) ctx->irq_frame = frame->prev;
}

// The trampoline inside a translated call, until the SPU is back at `return_pc`. `resumed`: an
// interrupt return came back to `frame` from deeper calls.
void drain(SpuContext* ctx, uint32_t return_pc, SpuIrqFrame* frame, bool resumed) {
    uint32_t r = return_pc & SPU_LS_MASK;
    if (resumed) {
        ctx->host_depth = frame->host_depth;
        ctx->image_id = frame->image_id;
        ctx->next_fn = spu_indirect_branch;  // on at the restored pc
        unlink_irq_frame(ctx, frame);
        ctx->drain_return_pc = 0;
    } else {
        spu_host_depth_check(ctx);
    }
    SpuLiftedFn fn = ctx->next_fn;
    for (;;) {
        while (fn) {
            if (fn == spu_indirect_branch && ((ctx->pc ^ return_pc) & SPU_LS_MASK) == 0) {
                ctx->next_fn = nullptr;
                break;
            }
            ctx->next_fn = nullptr;
            ctx->drain_return_pc = r;
            pre_step(ctx, fn, spu_step_hooks_state());
            if (ctx->irq_enable && ctx->irq_saved == 0 && irq_pending(ctx)) {
                SpuLiftedFn g = spu_irq_take(ctx, fn);
                if (!ctx->irq_enable && ctx->irq_frame != frame) {
                    frame->prev = ctx->irq_frame;
                    frame->host_depth = ctx->host_depth;
                    frame->image_id = ctx->image_id;
                    ctx->irq_frame = frame;
                }
                fn = g;
            }
            fn(ctx);
            fn = ctx->next_fn;
        }
        uint32_t p = ctx->pc & SPU_LS_MASK;
        if (p == r) break;
        // The SPU went elsewhere than the return address: follow it when translated code serves it.
        if (!spu_resolve_target(ctx, p, 0)) {
            unlink_irq_frame(ctx, frame);
            ctx->drain_return_pc = 0;
            spu_nonlocal_return(ctx);
            return;
        }
        if (report_turn(g_drain_resume_lines, 8))
            std::fprintf(stderr, "[spu] drain-resume return_pc=0x%05X at lifted entry 0x%05X img=%d depth=%d ovl=%d\n",
                         r, p, ctx->image_id, static_cast<int>(ctx->host_depth), ctx->override_image_id);
        fn = ctx->next_fn = spu_indirect_branch;
    }
    unlink_irq_frame(ctx, frame);
    ctx->drain_return_pc = 0;
}

} // namespace

int spu_driver_active() { return t_active; }
bool spu_tailret_enabled() { return settings().tailret; }

void spu_driver_end() {
    t_active = 0;
    spu_jump(&t_jump, SPU_JUMP_END);
}

bool spu_exec_run(SpuLiftedFn entry, SpuContext* ctx) {
    ppu_fpenv_boundary("spu entry");
    if (ctx->image_id == 1) {
        int n = g_rwh_runs.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 12)
            std::fprintf(stderr, "[rwh] #%d img=1 ctx=%p r3=%08X r4=%08X entry=%p\n", n, static_cast<void*>(ctx),
                         spu_word(ctx, 3), spu_word(ctx, 4), reinterpret_cast<void*>(entry));
    }
    ctx->irq_saved = 0;
    ctx->step_count = 0;
    ctx->host_depth = 0;
    ctx->irq_frame = nullptr;
    ctx->drain_return_pc = 0;
    bool ended;
    {
        DriverScope scope;
        ctx->next_fn = nullptr;
        spu_lockstep_enter(ctx);
        ended = run(entry, ctx);
        spu_lockstep_leave(ctx);
    }
    return ended;
}

uint64_t spu_indirect_branch(SpuContext* ctx) {
    // The common case first, with no call but the one to the target: nothing special about the
    // target or the context, no code spans, and the target's first registration serves the image
    // asked for. Everything else takes the whole rule.
    uint32_t t = ctx->pc & SPU_LS_MASK;
    if (__builtin_expect(goes_to_miss_handler(ctx, t) || spu_has_code_spans(ctx), 0)) return dispatch(ctx, t);
    int32_t j = t >= kJobCodeBase ? ctx->job_image_id : 0;
    if (uint32_t e = spu_fn_index::heads[spu_fn_bucket(t)]) {
        const SpuFnEntry& f = spu_fn_index::entries[e - 1];
        if (f.ls_addr == t && f.image_id == (j ? j : ctx->image_id)) {
            ctx->pc = t;
            ctx->job_image_id = j;
            return f.fn(ctx);
        }
    }
    return dispatch(ctx, t);
}

void spu_drain_call(SpuContext* ctx, uint32_t return_pc) {
    // The jump point of interrupts taken here: a handler's return from deeper translated calls
    // comes back to it, however long ago the handler's own step returned.
    SpuIrqFrame frame;
    frame.jump.fast = !settings().unwinding;
    frame.jump.code = SPU_JUMP_NONE;
    if (frame.jump.fast) {
        bool resumed = SPU_JUMP_POINT(&frame.jump) != SPU_JUMP_NONE;
        drain(ctx, return_pc, &frame, resumed);
        return;
    }
    for (bool resumed = false;; resumed = true) {
        try {
            drain(ctx, return_pc, &frame, resumed);
            return;
        } catch (const SpuUnwind& u) {
            if (u.target != &frame.jump) throw;
        }
    }
}

int32_t spu_img_restore(SpuContext* ctx, int32_t image_id) {
    ctx->image_id = ctx->saved_image_id ? ctx->saved_image_id : image_id;
    return ctx->saved_image_id;
}

void spu_host_depth_check(SpuContext* ctx) {
    ctx->drain_sites[ctx->drain_site_count % kDrainSites] = ctx->pc & SPU_LS_MASK;
    ctx->drain_site_count++;
    if (ctx->host_depth < settings().depth_max) return;
    if (!g_depth_reported.exchange(1, std::memory_order_relaxed)) {
        std::fprintf(stderr,
                     "[spu-depth] img=%d pc=0x%05X lr=0x%05X host_depth=%u -- lifted call recursion, halting the SPU\n",
                     ctx->image_id, ctx->pc & SPU_LS_MASK, spu_lr(ctx), ctx->host_depth);
        std::fprintf(stderr, "[spu-depth] recent drain sites (oldest first):");
        uint32_t n = ctx->drain_site_count < kDrainSites ? ctx->drain_site_count : kDrainSites;
        for (uint32_t i = 0; i < n; i++)
            std::fprintf(stderr, " %05X", ctx->drain_sites[(ctx->drain_site_count - n + i) % kDrainSites]);
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
    spu_halt(ctx);
}

void spu_stop(SpuContext* ctx) {
    // Other threads watch the status (a raw SPU's window, the group's owner): change it atomically.
    std::atomic_ref<uint32_t> status(ctx->status);
    status.store(SPU_STATUS_STOPPED);
    bool ends = true;
    if (spu_lv2_hooks.stop) {
        if (spu_lv2_hooks.stop(ctx)) {
            status.store(SPU_STATUS_RUNNING);
            return;
        }
        ends = status.load() == SPU_STATUS_STOPPED;
    }
    if (ends && (ctx->stop_code == SPU_STOP_GROUP_EXIT || ctx->stop_code == SPU_STOP_THREAD_EXIT) && t_active)
        spu_driver_end();
    if (settings().stop_halts) spu_halt(ctx);
}

void spu_halt(SpuContext* ctx) {
    if (ctx->irq_saved && report_turn(g_halt_armed_lines, 8))
        std::fprintf(stderr, "[t0001-irq] HALT with save armed (resume=%05X) -- stale snapshot survives the halt\n",
                     ctx->irq_resume_pc & SPU_LS_MASK);
    if (ctx->status == SPU_STATUS_HALTED && report_turn(g_halt_regs_lines, 6)) {
        std::fprintf(stderr, "[spu-halt] img=%d pc=0x%05X regs:", ctx->image_id, ctx->pc);
        for (int r = 3; r <= 16; r++) std::fprintf(stderr, " r%d=%08X", r, spu_word(ctx, r));
        std::fprintf(stderr, " r80=%08X r85=%08X\n", spu_word(ctx, 80), spu_word(ctx, 85));
        std::fflush(stderr);
    }
    if (t_active) spu_driver_end();
}

void spu_nonlocal_return(SpuContext* ctx) {
    ctx->next_fn = nullptr;
    if (t_active) spu_jump(&t_jump, SPU_JUMP_RESTART);
    std::fprintf(stderr, "[spu] non-local return outside execution driver at 0x%05X\n", ctx->pc);
    ctx->status = SPU_STATUS_HALTED;
}
