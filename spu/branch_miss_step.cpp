// The microstep: a small stepper that walks runtime-loaded code to its next branch, so that the
// execution driver can dispatch the target.
#include <atomic>
#include <cstdio>

#include "spu/branch_miss_internal.h"
#include "spu/interp/execute.h"
#include "spu/interp/insn.h"
#include "spu/interp/interp.h"
#include "spu/mfc.h"
#include "src/core/process/report_cap.h"

namespace {

// Keeps an instruction address inside the local store and on a word: 0x40006 becomes 0x4.
constexpr uint32_t kWordMask = 0x3FFFC;
// Quadword loads and stores ignore the low four bits: 0x1237 reads from 0x1230.
constexpr uint32_t kQuadMask = 0x3FFF0;

std::atomic<int> g_handed_lines{0};
std::atomic<int> g_runaway_lines{0};

// Word immediates act on all four slots of a register, so the value is copied into each.
SpuReg splat(uint32_t v) {
    return SpuReg{v, v, v, v};
}

// A taken branch: links first where the instruction links, then the interrupt bits.
void take(SpuContext* ctx, const SpuDecodedInsn& d, uint32_t pc, uint32_t target, bool links, bool irq_bits) {
    // The target came in by value, so a branch that links into its own target register still goes
    // to the old address. A link from 0x3FFFC wraps to 0.
    if (links) ctx->gpr[d.r0] = SpuReg{(pc + 4) & SPU_LS_MASK, 0, 0, 0};
    if (irq_bits) spu_interp_interrupt_bits(ctx, d.r2);
    ctx->pc = target & kWordMask;
    // Nothing is called here: the target is left in ctx->pc, and next_fn tells the driver to
    // dispatch it.
    ctx->next_fn = spu_indirect_branch;
}

// The halfword forms look only at the low 16 bits: 0x00010000 is not zero for BRZ but is zero for
// BRHZ. The default stands for BIHNZ and BRHNZ, so callers must pass only the eight conditional
// kinds.
bool zero_test(uint32_t kind, uint32_t v) {
    switch (kind) {
    case SPU_INSN_BIZ:
    case SPU_INSN_BRZ:
        return v == 0;
    case SPU_INSN_BINZ:
    case SPU_INSN_BRNZ:
        return v != 0;
    case SPU_INSN_BIHZ:
    case SPU_INSN_BRHZ:
        return (v & 0xFFFF) == 0;
    default:
        return (v & 0xFFFF) != 0;
    }
}

// One instruction: true when it was a taken branch; *other when it lies outside the set.
bool step(SpuContext* ctx, uint32_t pc, bool* other) {
    SpuDecodedInsn d;
    spu_interp_decode(spu_ls_read32(ctx, pc), pc, &d);
    SpuReg& rt = ctx->gpr[d.r0];
    // The sources are copies while rt is a reference, so an instruction that writes one of its own
    // sources still computes with the old values.
    const SpuReg ra = ctx->gpr[d.r1], rb = ctx->gpr[d.r2];
    const uint32_t imm = static_cast<uint32_t>(d.imm);
    switch (d.kind) {
    case SPU_INSN_LQD:
        // The unsigned sum wraps, so negative offsets work: 0x1000 with -16 gives 0xFF0.
        rt = spu_ls_load_quad(ctx, (ra[0] + imm) & kQuadMask);
        return false;
    case SPU_INSN_STQD:
        spu_ls_store_quad(ctx, (ra[0] + imm) & kQuadMask, rt);
        return false;
    case SPU_INSN_LQA:
    case SPU_INSN_LQR:
        rt = spu_ls_load_quad(ctx, d.target);
        return false;
    case SPU_INSN_STQA:
    case SPU_INSN_STQR:
        spu_ls_store_quad(ctx, d.target, rt);
        return false;
    case SPU_INSN_IL:
    case SPU_INSN_ILA:
        rt = splat(imm);
        return false;
    case SPU_INSN_ILHU:
        rt = splat(imm << 16);
        return false;
    case SPU_INSN_IOHL:
        // The mask leaves the upper halves of rt as they were: ILHU 0x1234 followed by IOHL 0x5678
        // builds 0x12345678.
        rt = rt | splat(imm & 0xFFFF);
        return false;
    case SPU_INSN_AI:
        rt = ra + splat(imm);
        return false;
    case SPU_INSN_XORI:
        rt = ra ^ splat(imm);
        return false;
    case SPU_INSN_A:
        rt = ra + rb;
        return false;
    case SPU_INSN_SF:
        // Subtracts the first operand from the second: ra = 1 and rb = 5 give 4.
        rt = rb - ra;
        return false;
    case SPU_INSN_NOP:
    case SPU_INSN_LNOP:
    case SPU_INSN_SYNC:
    case SPU_INSN_DSYNC:
    case SPU_INSN_HBR:
    case SPU_INSN_HBRA:
    case SPU_INSN_HBRR:
        // Hints and barriers change nothing on the context in this walk, which just moves to the
        // next word.
        return false;
    case SPU_INSN_BI:
        take(ctx, d, pc, ra[0], false, true);
        return true;
    case SPU_INSN_BISL:
        take(ctx, d, pc, ra[0], true, true);
        return true;
    case SPU_INSN_IRET:
        take(ctx, d, pc, ctx->srr0, false, true);
        return true;
    case SPU_INSN_BISLED:
        // Needs an event that is both pending and enabled: status 2 with mask 1 does not branch.
        if ((ctx->event_status & ctx->event_mask) == 0) return false;
        take(ctx, d, pc, ra[0], true, true);
        return true;
    case SPU_INSN_BIZ:
    case SPU_INSN_BINZ:
    case SPU_INSN_BIHZ:
    case SPU_INSN_BIHNZ:
        // In the indirect forms rt holds the value tested and ra the target.
        if (!zero_test(d.kind, rt[0])) return false;
        take(ctx, d, pc, ra[0], false, true);
        return true;
    case SPU_INSN_BR:
    case SPU_INSN_BRA:
        take(ctx, d, pc, d.target, false, false);
        return true;
    case SPU_INSN_BRSL:
    case SPU_INSN_BRASL:
        take(ctx, d, pc, d.target, true, false);
        return true;
    case SPU_INSN_BRZ:
    case SPU_INSN_BRNZ:
    case SPU_INSN_BRHZ:
    case SPU_INSN_BRHNZ:
        if (!zero_test(d.kind, rt[0])) return false;
        take(ctx, d, pc, d.target, false, false);
        return true;
    default:
        *other = true;
        return false;
    }
}

} // namespace

// Keeps its position in a local pc; ctx->pc is written only when a branch is taken or the
// interpreter takes over.
SpuMicrostepEnd spu_microstep(SpuContext* ctx, uint32_t start) {
    spu_miss_micro_dbg(ctx, start);
    uint32_t pc = start & kWordMask;
    for (uint32_t n = 0; n < SPU_MICROSTEP_MAX; n++) {
        bool other = false;
        if (step(ctx, pc, &other)) return SPU_MICROSTEP_TAKEN;
        if (other) {
            if (report_turn(g_handed_lines, 8))
                std::fprintf(
                    stderr,
                    "[spu-smc] microstep img=%d pc=0x%05X word 0x%08X not in the microstep set -- handing "
                    "to the interpreter (steps=%u)\n",
                    ctx->image_id, pc, spu_ls_read32(ctx, pc), n);
            // step changed nothing for this instruction, so the interpreter can start at it and
            // continue from the registers and local store as the walk left them.
            ctx->pc = pc;
            return spu_interp_run(ctx, pc, ctx->drain_return_pc) == 0 ? SPU_MICROSTEP_UNRESOLVED
                                                                      : SPU_MICROSTEP_HANDED;
        }
        pc = (pc + 4) & kWordMask;
    }
    // No branch was taken within the limit. What the steps wrote stays on the context, but ctx->pc
    // was not moved.
    if (report_turn(g_runaway_lines, 4))
        std::fprintf(stderr, "[spu-smc] microstep img=%d runaway (4096 steps from 0x%05X)\n", ctx->image_id,
                     start & kWordMask);
    return SPU_MICROSTEP_UNRESOLVED;
}
