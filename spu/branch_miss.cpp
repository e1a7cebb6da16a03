/*
 * Decides how an SPU context goes on after a branch to the address in its pc. The checks run in a
 * fixed order and the first that applies wins: a stop request, kernel and task calls, a translated
 * function for the address, a stop instruction, code for the interpreter, and at last a microstep
 * or a halt as unresolved. The outcome is left in the context, whose pc, status, next_fn and
 * drain_return_pc determine whether and where it continues.
 */
#include "spu/branch_miss.h"

#include <atomic>
#include <cstdio>

#include "spu/branch_miss_internal.h"
#include "spu/driver.h"
#include "spu/interp/interp.h"
#include "spu/interrupts.h"
#include "spu/registry.h"
#include "spu/spurs/kernel.h"
#include "spu/spurs/signals.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int32_t kTaskImage = 22;
std::atomic<uint64_t> g_pm_exits{0};

constexpr uint32_t kJobCodeBase = 0x3000;
constexpr uint32_t kJobReturn = 0x3FF00;
constexpr uint32_t kLastWord = 0x3FFFC;
constexpr int kUnresolvedImages = 64; // each image id below this has its own report cap

// Each message counts its own lines, so a frequent one does not use up the limit of another.
std::atomic<int> g_iret_lines{0};
std::atomic<int> g_stop_lines{0};
std::atomic<int> g_job_return_lines{0};
std::atomic<int> g_interp_lines{0};
EnvSwitch g_interp_unlifted{"SPU_INTERP_UNLIFTED", ENV_NOT_0};
std::atomic<int> g_unresolved_lines[kUnresolvedImages];

// A stop instruction has zero in its top 11 bits and its code in the low 14, so an all-zero word
// counts as stop 0.
bool is_stop_word(uint32_t w) {
    return (w >> 21) == 0;
}

// A branch to the task system-call address is the call for image 22, for a policy-module context
// whose task context names it, and for a task context whose code does not serve it.
bool task_syscall_taken(const SpuContext* ctx) {
    const uint32_t sys = spu_ls_read32(ctx, SPURS_LS_SYSCALL_ADDRESS);
    if (ctx->image_id == kTaskImage) return true;
    if (sys != SPURS_TASK_SYSCALL) return false;
    if (ctx->kernel_call_flag) return true;
    // Translated or loaded code at the address takes precedence. Only where there is none and the
    // word there reads 0 is the branch a system call.
    if (spu_lookup(SPURS_TASK_SYSCALL, ctx->image_id)) return false;
    if (ctx->job_image_id && spu_lookup(SPURS_TASK_SYSCALL, ctx->job_image_id)) return false;
    return spu_code_span_of(ctx, SPURS_TASK_SYSCALL) < 0 && spu_ls_read32(ctx, SPURS_TASK_SYSCALL) == 0;
}

uint64_t unresolved(SpuContext* ctx, uint32_t pc) {
    int32_t img = ctx->image_id;
    // Ids outside 0-63, negative ones included, share the counter of image 0, which keeps the
    // index in range.
    if (report_turn(g_unresolved_lines[img >= 0 && img < kUnresolvedImages ? img : 0], 12))
        std::fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", pc, img,
                     spu_lr(ctx));
    spu_miss_unresolved_diagnostics(ctx, pc);
    ctx->status = SPU_STATUS_HALTED;
    return 0;
}

// After a taken branch or an interpreted stretch: an exit stop ends the driver's run; a context
// back at its call's return address returns; anything else is dispatched again.
uint64_t after_step(SpuContext* ctx) {
    if (ctx->status == SPU_STATUS_STOPPED &&
        (ctx->stop_code == SPU_STOP_GROUP_EXIT || ctx->stop_code == SPU_STOP_THREAD_EXIT) &&
        spu_driver_active())
        spu_driver_end();
    // A context already at drain_return_pc must not be dispatched again, or the code after the
    // call would run from inside the call. A drain_return_pc of 0 means that no return address is
    // set.
    if (ctx->next_fn || (ctx->drain_return_pc != 0 && (ctx->pc & SPU_LS_MASK) == ctx->drain_return_pc))
        return 0;
    return spu_indirect_branch(ctx);
}

// Code loaded at run time, which only the interpreter can run. A context that rejoins translated
// code goes on there: the driver dispatches its pc next.
uint64_t runtime_code(SpuContext* ctx, uint32_t pc, uint32_t word) {
    const bool interpreting = g_interp_unlifted.on() && word != 0;
    spu_miss_report_runtime_code(ctx, pc, interpreting);
    if (!interpreting) {
        spu_halt(ctx);
        return 0;
    }
    if (report_turn(g_interp_lines, 8))
        std::fprintf(stderr, "[spu] img=%d interpreting unlifted LS 0x%05X (runtime-loaded code)\n",
                     ctx->image_id, pc);
    spu_interp_enter(ctx, pc);
    if (ctx->status != SPU_STATUS_RUNNING) {
        spu_halt(ctx);
        return 0;
    }
    if (ctx->drain_return_pc == 0 || (ctx->pc & SPU_LS_MASK) != ctx->drain_return_pc)
        ctx->next_fn = spu_indirect_branch;
    return 0;
}

} // namespace

uint64_t spu_branch_miss(SpuContext* ctx) {
    uint32_t pc = ctx->pc &= SPU_LS_MASK;
    if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) {
        ctx->status = SPU_STATUS_HALTED;
        spu_halt(ctx);
        return 0;
    }
    // spu_irq_return has to stay first in the condition, because it must run with tracing off too.
    if (spu_irq_return(ctx) && spu_irq_trace_on() && report_turn(g_iret_lines, 200))
        std::fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", pc);
    if (ctx->kernel_call_flag) {
        auto hook = spurs_select_hook.load();
        if (pc == SPURS_SELECT_WORKLOAD && ctx->spurs_spu && hook) {
            uint64_t r = hook(ctx, ctx->gpr[3][0]);
            // The high half of the result goes to word 0 and the low half to word 1:
            // 0x0000000500000002 gives 5 and 2.
            ctx->gpr[3] = SpuReg{static_cast<uint32_t>(r >> 32), static_cast<uint32_t>(r), 0, 0};
            ctx->pc = spu_lr(ctx);
            return 0;
        }
        if (pc == SPURS_EXIT_TO_KERNEL) {
            spurs_returned_to_kernel() = 1;
            static const bool traced = env_get("SPURS_PM_TRACE") != nullptr;
            uint64_t n = g_pm_exits.fetch_add(1) + 1;
            if (traced && (n <= 64 || n % 4096 == 0))
                std::fprintf(stderr, "[spurs-pm] exit-to-kernel#%lu (r3=0x%08X)\n",
                             static_cast<unsigned long>(n), ctx->gpr[3][0]);
            ctx->status = SPU_STATUS_STOPPED;
            spu_halt(ctx);
            return 0;
        }
    }
    if (pc == SPURS_TASK_SYSCALL && task_syscall_taken(ctx)) {
        spurs_task_syscall(ctx);
        ctx->pc = spu_lr(ctx);
        return 0;
    }
    spu_miss_before_resolution(ctx, pc);
    // Below 0x3000 the context is outside job code, so the id is cleared before the lookup uses
    // it.
    if (pc < kJobCodeBase) ctx->job_image_id = 0;
    SpuLiftedFn f = spu_resolve_target(ctx, pc, ctx->job_image_id);
    // Tested ahead of the call through f, so this address halts the context even when the lookup
    // found a function for it.
    if (!ctx->kernel_call_flag && pc == kJobReturn) {
        if (report_turn(g_job_return_lines, 4))
            std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager \n", ctx->image_id);
        spu_halt(ctx);
        return 0;
    }
    if (f) return f(ctx);
    uint32_t w = spu_ls_read32(ctx, pc);
    if (pc <= kLastWord && is_stop_word(w)) {
        ctx->stop_code = w & 0x3FFF;
        if (report_turn(g_stop_lines, 8))
            std::fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->image_id,
                         ctx->stop_code, pc);
        spu_halt(ctx);
        return 0;
    }
    // Comes after the stop test, so a stop word in loaded code halts the context above and is not
    // given to the interpreter.
    if (!ctx->kernel_call_flag && pc >= SPU_MISS_RUNTIME_CODE) return runtime_code(ctx, pc, w);
    uint64_t result = 0;
    if (spu_miss_image2(ctx, pc, &result)) return result;
    if (!ctx->kernel_call_flag && pc == 0 && ctx->image_id >= 1) {
        spu_miss_job_end_lines(ctx);
        spu_halt(ctx);
        return 0;
    }
    if (spu_microstep(ctx, pc) != SPU_MICROSTEP_UNRESOLVED) return after_step(ctx);
    return unresolved(ctx, pc);
}
