#include "spu/branch_miss.h"

#include <atomic>
#include <cstdio>

#include "spu/driver.h"
#include "spu/interrupts.h"
#include "spu/registry.h"
#include "src/core/process/report_cap.h"

// Of the miss handler only what translated code alone needs is built: the stop request, interrupt
// returns, targets that translated code serves after all, and stop words. Every other target is
// unresolved: SPURS entry points, jobs, runtime-loaded code and the interpreter are not built.
namespace {

constexpr uint32_t kJobCodeBase = 0x3000;
constexpr uint32_t kLastWord = 0x3FFFC;
constexpr int kUnresolvedImages = 64;  // each image id below this has its own report cap

std::atomic<int> g_iret_lines{0};
std::atomic<int> g_stop_lines{0};
std::atomic<int> g_unresolved_lines[kUnresolvedImages];

bool is_stop_word(uint32_t w) { return (w >> 21) == 0; }

} // namespace

uint64_t spu_branch_miss(SpuContext* ctx) {
    uint32_t pc = ctx->pc &= SPU_LS_MASK;
    if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) {
        ctx->status = SPU_STATUS_HALTED;
        spu_halt(ctx);
        return 0;
    }
    if (spu_irq_return(ctx) && spu_irq_trace_on() && report_turn(g_iret_lines, 200))
        std::fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", pc);
    if (pc < kJobCodeBase) ctx->job_image_id = 0;
    if (SpuLiftedFn f = spu_resolve_target(ctx, pc, ctx->job_image_id)) return f(ctx);
    uint32_t w = spu_ls_read32(ctx, pc);
    if (pc <= kLastWord && is_stop_word(w)) {
        ctx->stop_code = w & 0x3FFF;
        if (report_turn(g_stop_lines, 8))
            std::fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->image_id,
                         ctx->stop_code, pc);
        spu_halt(ctx);
        return 0;
    }
    int32_t img = ctx->image_id;
    if (report_turn(g_unresolved_lines[img >= 0 && img < kUnresolvedImages ? img : 0], 12))
        std::fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", pc, img, spu_lr(ctx));
    ctx->status = SPU_STATUS_HALTED;
    return 0;
}
