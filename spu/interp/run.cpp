#include <cstring>

#include "spu/interp/decode_cache.h"
#include "spu/interp/interp.h"
#include "spu/interp/interp_diag.h"
#include "spu/interp/interp_thread.h"
#include "spu/lv2_hooks.h"
#include "spu/registry.h"
#include "spu/spurs/signals.h"
#include "spu/word_fifo.h"
#include "src/core/process/fpenv.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

// The SPURS task system-call address and the task context word that names it.
constexpr uint32_t kTaskSyscall = 0xA70;
constexpr uint32_t kTaskSyscallWord = 0x27C4;
constexpr int32_t kTaskImage = 22;

bool task_syscall_due(const SpuContext* ctx) {
    return ctx->pc == kTaskSyscall &&
           (ctx->image_id == kTaskImage ||
            (ctx->kernel_call_flag && spu_ls_read32(ctx, kTaskSyscallWord) == kTaskSyscall));
}

// A receive-event stop whose event this thread's port send already holds: complete it in place.
bool complete_receive(SpuContext* ctx) {
    Lv2PortSendWords& ev = lv2_port_send_words();
    if (ctx->stop_code != SPU_STOP_RECEIVE_EVENT || !ev.in_port_send) return false;
    spu_fifo_pop(&ctx->out_mbox);
    ctx->in_pending[0] = 0;
    ctx->in_pending[1] = ev.data1;
    ctx->in_pending[2] = ev.data2;
    ctx->in_pending[3] = ev.data3;
    ctx->in_pending_count = 4;
    ctx->in_pending_index = 0;
    ev.in_port_send = 0;
    ctx->status = SPU_STATUS_RUNNING;
    return true;
}

uint32_t leave(SpuContext* ctx, const SpuInterpRing& ring, uint64_t steps) {
    t_spu_interp.last_steps = steps;
    spu_interp_diag_halt(ctx, &ring, steps);
    return ctx->stop_code;
}

} // namespace

uint32_t spu_interp_current_pc() {
    return t_spu_interp.current_pc;
}
uint64_t spu_interp_last_steps() {
    return t_spu_interp.last_steps;
}

uint32_t spu_interp_run(SpuContext* ctx, uint32_t entry, uint32_t stop_pc) {
    ppu_fpenv_boundary("spu interpreter");
    ctx->pc = entry & 0x3FFFC;
    ctx->status = SPU_STATUS_RUNNING;
    const SpuInterpSwitches& sw = spu_interp_switches();
    const bool any_step = sw.any_step;
    SpuInterpThread& cells = t_spu_interp;
    SpuDecodeEntry* cache = spu_interp_decode_cache();
    SpuInterpRing ring;
    ring.count = 0;
    ring.fill = 0;
    uint64_t steps = 0;
    // ctx->pc always holds pc at the top of the loop; the local copy keeps the next fetch off a
    // reload of what the last instruction just stored.
    uint32_t pc = ctx->pc;
    for (;;) {
        if (__builtin_expect(pc == kTaskSyscall, 0)) {
            while (task_syscall_due(ctx)) {
                int32_t image = ctx->image_id;
                ctx->image_id = kTaskImage;
                spurs_task_syscall(ctx);
                ctx->image_id = image;
                ctx->pc = ctx->gpr[0][0] & SPU_LS_MASK;
            }
            pc = ctx->pc;
        }
        if (ctx->image_id >= 0 && ((stop_pc != 0 && pc == stop_pc) || spu_resolve_lifted(ctx, pc))) {
            spu_interp_diag_rejoin(ctx, entry, steps);
            cells.last_steps = steps;
            cells.current_pc = pc;
            return pc;
        }
        cells.current_pc = pc;
        ctx->step_count++;
        steps++;
        if (__builtin_expect(any_step, 0) && spu_interp_diag_step(ctx, &ring, steps)) {
            cells.last_steps = steps;
            return SPU_INTERP_STEP_CAP;
        }
        const uint32_t word = spu_interp_fetch(ctx, pc);
        if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) {
            ctx->status = SPU_STATUS_HALTED;
            ctx->stop_code = 0;
            cells.last_steps = steps;
            return 0;
        }
        // The task system call may leave pc off a word boundary; the step runs the word it lies in.
        uint32_t next = spu_interp_step(ctx, cache, pc & 0x3FFFC, word);
        if (__builtin_expect(any_step, 0))
            spu_interp_diag_oracle(ctx, pc, spu_ls_read32(ctx, pc)); // the word as the step left it
        if (__builtin_expect(next != SPU_INTERP_LEFT, 1)) {
            pc = next;
            continue;
        }
        if (complete_receive(ctx)) {
            pc = ctx->pc;
            continue;
        }
        if (ctx->status != SPU_STATUS_STOPPED) return leave(ctx, ring, steps);
        if (spu_lv2_hooks.stop && spu_lv2_hooks.stop(ctx)) {
            ctx->status = SPU_STATUS_RUNNING;
            pc = ctx->pc;
            continue;
        }
        return leave(ctx, ring, steps);
    }
}
