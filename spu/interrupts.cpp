/*
 * Lets an SPU program be interrupted between driver steps and later resumed with its registers
 * intact. A take reads the branch that the program keeps at local store 0, saves the resume
 * address and the register file in the context, and redirects pc to the handler; the return side
 * recognises a dispatch at that address and undoes the take. A separate per-step hook ends a job
 * that branches to address 0, and can trace steps or drain a job ring. Environment settings steer
 * both halves.
 */
#include "spu/interrupts.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spu/driver.h"
#include "spu/lockstep.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// The top nine bits of the two branch forms an SPU keeps at local store 0 for its handler.
constexpr uint32_t kOpBra = 0x060;
constexpr uint32_t kOpBr = 0x064;
constexpr uint64_t kStaleSteps = 100000;
constexpr int kTraceLines = 200;
constexpr int kExitRing = 64;
constexpr int kExitShown = 32;
// The job ring that a policy module spins on while it is full (image 2, kernel mode).
constexpr int32_t kJobRingImage = 2;
constexpr uint32_t kJobRingSpinPc = 0x2318;
constexpr uint32_t kJobRing = 0xDF0;
constexpr int kJobRingRecords = 16;
constexpr uint32_t kJobRingSpinPeriod = 4096;

// Each trace has a flag beside its image id because 0 is a usable id: SPU_EXITTRACE=0 turns the
// trace on for image 0, which an id alone could not tell from an unset variable.
struct IntrSettings {
    int32_t sn_defer;
    bool irq_trace;
    bool no_ls0_end;
    bool exit_trace;
    int32_t exit_trace_image;
    bool step_trace;
    int32_t step_trace_image;
    bool step_from_set;
    uint32_t step_from;
    bool job_drain;
    bool hooks;
};

// An unset variable and text that does not start with a number both give 0.
int32_t env_int(const char* name, int base) {
    const char* v = env_get(name);
    return v ? static_cast<int32_t>(std::strtol(v, nullptr, base)) : 0;
}

IntrSettings read_intr_settings() {
    IntrSettings s{};
    s.sn_defer = env_int("SPU_SN_DEFER", 10);
    if (s.sn_defer < 0) s.sn_defer = 0;
    s.irq_trace = env_get("SPU_IRQTRACE") != nullptr;
    s.no_ls0_end = env_get("SPU_NO_LS0_END") != nullptr;
    s.exit_trace = env_get("SPU_EXITTRACE") != nullptr;
    s.exit_trace_image = env_int("SPU_EXITTRACE", 0);
    s.step_trace = env_get("SPU_STEPTRACE") != nullptr;
    s.step_trace_image = env_int("SPU_STEPTRACE", 0);
    s.step_from_set = env_get("SPU_STEPTRACE_FROM") != nullptr;
    s.step_from = static_cast<uint32_t>(env_int("SPU_STEPTRACE_FROM", 16));
    s.job_drain = env_get("SPU_JOBDRAIN") != nullptr;
    // irq_trace is left out because the take and return paths test it themselves; this flag covers
    // what needs a call on each step.
    s.hooks = s.no_ls0_end || s.exit_trace || s.step_trace || s.job_drain || env_get("SPURS_PM_DRIM") ||
              env_get("SPU_PCHIST") || spu_lockstep_enabled();
    return s;
}
const IntrSettings& intr_settings() { return env_cached<IntrSettings, read_intr_settings>(); }

std::atomic<int> g_hooks_state{-1};

// Every kind of message has its own counter, so a frequent one cannot use up the allowance of
// another.
std::atomic<int> g_not_branch_lines{0};
std::atomic<int> g_nested_lines{0};
std::atomic<int> g_take_trace_lines{0};
std::atomic<int> g_taken_lines{0};
std::atomic<int> g_stale_lines{0};
std::atomic<int> g_unwind_trace_lines{0};
std::atomic<int> g_ls0_lines{0};
std::atomic<int> g_step_lines{0};
std::atomic<int> g_jobdrain_lines{0};
std::atomic<int> g_step_trace_armed{0};
std::atomic<uint32_t> g_jobdrain_spins{0};

// Slots are picked by the running count modulo 64. As 64 divides 2^32, the slot order survives a
// wrap of the counter.
std::atomic<uint32_t> g_exit_ring[kExitRing];
std::atomic<uint32_t> g_exit_count{0};

bool unwind_traced() { return intr_settings().irq_trace && report_turn(g_unwind_trace_lines, kTraceLines); }

// Prints oldest first. With 70 PCs recorded it walks entries 38 to 69, which are slots 38 to 63
// and then 0 to 5.
void print_exit_trace(const SpuContext* ctx) {
    uint32_t n = g_exit_count.load(std::memory_order_relaxed);
    uint32_t shown = n < kExitShown ? n : kExitShown;
    std::fprintf(stderr, "[spu-exit] img=%d last PCs:", ctx->image_id);
    for (uint32_t i = n - shown; i != n; i++)
        std::fprintf(stderr, " %05X", g_exit_ring[i % kExitRing].load(std::memory_order_relaxed));
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// A policy module spinning on a full job ring: mark the ring's pending records done.
void drain_job_ring(SpuContext* ctx) {
    int marked = 0;
    for (int i = 0; i < kJobRingRecords; i++) {
        uint8_t* rec = ctx->ls + kJobRing + 4 * i;
        // The top bit of the first byte marks a record done and an all-zero record is empty, so
        // both are passed over. A record 01 02 03 04 becomes 81 02 03 04.
        if (!(rec[0] & 0x80) && (rec[0] | rec[1] | rec[2] | rec[3])) {
            rec[0] |= 0x80;
            marked++;
        }
    }
    if (marked && report_turn(g_jobdrain_lines, 12))
        std::fprintf(stderr, "[pm-jobdrain] ring-full spin: marked %d pending records done\n", marked);
}

} // namespace

int32_t spu_sn_defer() { return intr_settings().sn_defer; }
bool spu_irq_trace_on() { return intr_settings().irq_trace; }

// Returns `fn` unchanged when the take is deferred or local store 0 holds no branch; each deferred
// call uses up one count. The caller has already decided that an interrupt is pending.
SpuLiftedFn spu_irq_take(SpuContext* ctx, SpuLiftedFn fn) {
    if (ctx->irq_defer != 0) {
        ctx->irq_defer--;
        return fn;
    }
    uint32_t w = spu_ls_read32(ctx, 0);
    if (w >> 23 != kOpBra && w >> 23 != kOpBr) {
        if (report_turn(g_not_branch_lines, 4))
            std::fprintf(stderr, "[spu-int] pending (st=0x%X mask=0x%X) but LS0 word 0x%08X is no branch -- not taken\n",
                         spu_shared(ctx->event_status).load(), ctx->event_mask, w);
        return fn;
    }
    ctx->srr0 = ctx->pc;
    // Besides masking further interrupts, this holds off spu_irq_return, which matches only after
    // the handler has enabled them again.
    ctx->irq_enable = 0;
    if (ctx->irq_saved == 1 && report_turn(g_nested_lines, 8))
        std::fprintf(stderr, "[t0001-irq] NESTED TAKE while save armed: old resume=%05X new resume=%05X (outer snapshot LOST)\n",
                     ctx->irq_resume_pc & SPU_LS_MASK, ctx->pc & SPU_LS_MASK);
    ctx->irq_saved = 1;
    ctx->irq_resume_pc = ctx->srr0;
    ctx->irq_take_step = ctx->step_count;
    std::memcpy(ctx->irq_gpr_snapshot, ctx->gpr, sizeof ctx->gpr);
    if (intr_settings().irq_trace && report_turn(g_take_trace_lines, kTraceLines))
        std::fprintf(stderr, "[irq] TAKE srr0=0x%05X depth=%d r13=%08X r15=%08X\n", ctx->srr0 & SPU_LS_MASK,
                     static_cast<int>(ctx->host_depth), spu_word(ctx, 13), spu_word(ctx, 15));
    // The relative form needs no case of its own, since an offset from address 0 equals the
    // absolute address. The word 0x30025400 has the immediate 0x4A8 and gives 0x12A0.
    uint32_t vector = (w >> 5) & 0x3FFFC;  // the branch's immediate, in words, wrapped to the store
    ctx->pc = vector;
    if (report_turn(g_taken_lines, 16)) {
        const uint8_t* b = ctx->ls + 0x12A0;
        std::fprintf(stderr,
                     "[spu-int] TAKEN img=%d events=0x%X&0x%X vector->0x%05X (srr0=0x%05X) stallstat=0x%X parked=0x%X "
                     "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                     ctx->image_id, spu_shared(ctx->event_status).load(), ctx->event_mask, vector, ctx->srr0,
                     ctx->list_stall_status, ctx->list_parked_mask, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                     b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
    return spu_indirect_branch;
}

// A return is recognised by its effect, not by an instruction: a save is armed, pc is back at the
// resume address and interrupts are enabled. The handler's own register changes are discarded.
int spu_irq_return(SpuContext* ctx) {
    if (ctx->irq_saved != 1 || ((ctx->irq_resume_pc ^ ctx->pc) & SPU_LS_MASK) != 0 || ctx->irq_enable == 0) return 0;
    uint64_t since = ctx->step_count - ctx->irq_take_step;
    // The age only decides whether to report; the restore goes ahead either way.
    if (since > kStaleSteps && report_turn(g_stale_lines, 8))
        std::fprintf(stderr, "[t0001-irq] STALE RESTORE: take was %llu steps ago (resume=%05X) -- genuine iret was MISSED\n",
                     static_cast<unsigned long long>(since), ctx->irq_resume_pc & SPU_LS_MASK);
    std::memcpy(ctx->gpr, ctx->irq_gpr_snapshot, sizeof ctx->gpr);
    // Disarm before any jump below, because spu_jump does not come back and a later dispatch at
    // the same pc would restore the old registers again.
    ctx->irq_saved = 0;
    if (SpuIrqFrame* f = ctx->irq_frame) {
        // Host calls are no deeper than when the interrupt was taken, so there is nothing to
        // unwind: unlink the frame and carry on.
        if (ctx->host_depth <= f->host_depth) {
            ctx->irq_frame = f->prev;
            return 1;
        }
        if (unwind_traced())
            std::fprintf(stderr, "[irq] IRET at depth %u unwinds to taking frame depth %u (srr0=0x%05X)\n",
                         ctx->host_depth, f->host_depth, ctx->pc & SPU_LS_MASK);
        // For an interrupt frame this code means resume at pc. The frame is still linked when the
        // jump leaves.
        spu_jump(&f->jump, SPU_JUMP_END);
    }
    if (ctx->host_depth == 0) return 1;
    if (unwind_traced())
        std::fprintf(stderr, "[irq] IRET at depth %u unwinds to the driver (srr0=0x%05X)\n", ctx->host_depth,
                     ctx->pc & SPU_LS_MASK);
    // No taking frame is recorded but translated calls are still on the host stack, so control
    // goes back to the driver.
    spu_nonlocal_return(ctx);
    return 1;
}

bool spu_step_hooks_enabled() {
    bool on = intr_settings().hooks;
    g_hooks_state.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

int spu_step_hooks_state() { return g_hooks_state.load(std::memory_order_relaxed); }

void spu_step_hook(SpuContext* ctx, SpuLiftedFn) {
    if (spu_step_hooks_state() < 0) spu_step_hooks_enabled();
    const IntrSettings& s = intr_settings();
    uint32_t pc = ctx->pc & SPU_LS_MASK;
    bool exit_traced = s.exit_trace && s.exit_trace_image == ctx->image_id;
    if (exit_traced) g_exit_ring[g_exit_count.fetch_add(1, std::memory_order_relaxed) % kExitRing].store(pc);
    if (!s.no_ls0_end) {
        uint32_t before = ctx->step_count++;
        // A zero count means that pc 0 is the program's start, not its end. Kernel-mode code and
        // image ids of 0 or below may also run at address 0 without being halted.
        if (before != 0 && pc == 0 && ctx->kernel_call_flag == 0 && ctx->image_id > 0) {
            if (report_turn(g_ls0_lines, 8))
                std::fprintf(stderr, "[spurs-job] img=%d branched to LS 0 -- job complete\n", ctx->image_id);
            // Print before halting, since the halt may leave through a jump and skip whatever
            // follows.
            if (exit_traced) print_exit_trace(ctx);
            spu_halt(ctx);
            return;
        }
    }
    if (s.step_trace && s.step_trace_image == ctx->image_id) {
        // Arming is process-wide and lasts: once the start address has been reached, later steps
        // are traced wherever pc goes.
        if (s.step_from_set && !g_step_trace_armed.load(std::memory_order_relaxed) && pc == s.step_from)
            g_step_trace_armed.store(1, std::memory_order_relaxed);
        // The line allowance is tested last, so steps before arming do not spend it.
        if ((!s.step_from_set || g_step_trace_armed.load(std::memory_order_relaxed)) && report_turn(g_step_lines, 40)) {
            std::fprintf(stderr, "[step] pc=0x%05X r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", pc, spu_word(ctx, 1),
                         spu_word(ctx, 2), spu_word(ctx, 3), spu_word(ctx, 4));
            std::fflush(stderr);
        }
    }
    // The counter comes last in the chain, so only steps at the spin address add to it. fetch_add
    // returns the old value: an old count of 4095 makes 4096 and triggers the drain, after which
    // counting restarts.
    if (s.job_drain && ctx->image_id == kJobRingImage && ctx->kernel_call_flag && pc == kJobRingSpinPc &&
        g_jobdrain_spins.fetch_add(1, std::memory_order_relaxed) + 1 >= kJobRingSpinPeriod) {
        g_jobdrain_spins.store(0, std::memory_order_relaxed);
        drain_job_ring(ctx);
    }
}
