/*
 * Executes one decoded instruction on the register file, local store and channels. The two main
 * sources are copied first, the kind's case writes its result, and the local variable to starts as
 * the following word and is changed by taken branches. Plain cases leave through the common end,
 * which stores that address in both ctx->pc and *next_pc; halts, stops and calls that end the run
 * return 1 early, with ctx->pc already set by their helper. Word 0 of a register serves as the
 * scalar slot for addresses, conditions and links.
 */
#pragma once
// What one decoded instruction does to its context: the semantics of every kind in one switch,
// from which each kind's handler is made with the kind fixed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "spu/context.h"
#include "spu/interp/dp_float.h"
#include "spu/interp/insn.h"
#include "spu/interp/int_ops.h"
#include "spu/interp/interp.h"
#include "spu/interp/interp_diag.h"
#include "spu/interp/quad.h"
#include "spu/interp/sp_float.h"
#include "spu/ls_watch.h"

// Keeps an address inside the 256 KB local store and on a word boundary.
constexpr uint32_t kSpuWordMask = 0x3FFFC;
// The same with 16-byte alignment, so 0x4001F becomes 0x10.
constexpr uint32_t kSpuQuadMask = 0x3FFF0;

// The paths that leave the plain flow, out of line.
void spu_interp_interrupt_bits(SpuContext* ctx, uint32_t rb_field);
// A call of `target` with the link already written: 1 when translated code served it and left
// the context stopped or halted, 0 when the run goes on (pc set either way).
int spu_interp_call(SpuContext* ctx, uint32_t pc, uint32_t target, uint32_t next);
// Leaves ctx->pc on the halting instruction, where spu_interp_stop leaves it on the next one; both
// return 1 so that a case can return their result.
int spu_interp_halt(SpuContext* ctx, uint32_t pc);
int spu_interp_stop(SpuContext* ctx, uint32_t code, uint32_t next);
// The return address, with the snapshot restored when it is the interrupt's resume address.
uint32_t spu_interp_iret(SpuContext* ctx, uint32_t rb_field);

inline SpuReg spu_interp_load(SpuContext* ctx, uint32_t address) {
    uint32_t at = address & kSpuQuadMask;
    if (__builtin_expect(g_spu_ls_dbg != 0, 0)) spu_ls_debug_load(ctx, address);
    return spu_ls_quad(ctx->ls, at);
}

// The hooks run on both sides of the write, so the first can still read the old bytes.
inline void spu_interp_store(SpuContext* ctx, uint32_t address, SpuReg v) {
    uint32_t at = address & kSpuQuadMask;
    if (__builtin_expect(g_spu_ls_dbg != 0, 0)) spu_ls_debug_before_store(ctx, at, v[0]);
    spu_ls_put_quad(ctx->ls, at, v);
    if (__builtin_expect(g_spu_ls_dbg != 0, 0)) spu_ls_debug_after_store(ctx, at);
}

typedef int32_t SpuRegS __attribute__((vector_size(16)));
// A vector compare's lanes (-1 or 0) as register words.
#define SPU_CMP(expr) ((SpuReg)(expr))

// Runs `d` of kind `kind` (a constant where the caller is one kind's handler, so that the switch
// folds away), decoded from the word at `pc`, which ctx->pc holds while it runs. 0: the run goes
// on at *next_pc, which ctx->pc also holds; 1: the context stopped or halted.
[[gnu::always_inline]] inline int spu_interp_execute(SpuContext* ctx, const SpuDecodedInsn* d, uint32_t kind,
                                                     uint32_t pc, uint32_t* next_pc) {
    const uint32_t next = (pc + 4) & kSpuWordMask;
    SpuReg* g = ctx->gpr;
    // A reference, so until a case assigns it this is also the old value that the accumulating and
    // extended forms read.
    SpuReg& rt = g[d->r0];
    // Copies, because rt may name the same register and some cases write it lane by lane while
    // still reading the sources.
    const SpuReg ra = g[d->r1], rb = g[d->r2];
    const int32_t imm = d->imm;
    // A negative immediate wraps, so adding u subtracts: -16 is 0xFFFFFFF0.
    const uint32_t u = static_cast<uint32_t>(imm);
    // The immediate as words, halfwords and bytes: formed only by the cases that use them.
    auto ri = [u] { return spu_splat(u); };
    // 0xFFF0 becomes 0xFFF0FFF0; masking first drops the sign extension, which would spoil the
    // upper half.
    auto rh = [u] { return spu_splat((u & 0xFFFF) * 0x10001u); };
    auto rbyte = [u] { return spu_splat((u & 0xFF) * 0x01010101u); };
    // The instruction's own address stays in pc while it runs: the watch hooks and channels report it.
    uint32_t to = next;
    switch (kind) {
    // Words.
    case SPU_INSN_A:
        rt = ra + rb;
        break;
    case SPU_INSN_AI:
        rt = ra + ri();
        break;
    case SPU_INSN_SF:
        // Subtract-from: the first source is the one taken away.
        rt = rb - ra;
        break;
    case SPU_INSN_SFI:
        rt = ri() - ra;
        break;
    case SPU_INSN_ADDX:
        // Only the low bit of each old word is the carry in.
        rt = ra + rb + (rt & 1);
        break;
    case SPU_INSN_SFX:
        // ~ra is -ra - 1, so a carry in of 1 gives the full difference and 0 one less: 5 from 9
        // gives 4 or 3.
        rt = rb + ~ra + (rt & 1);
        break;
    case SPU_INSN_CG:
        // An unsigned sum that wrapped is smaller than either operand, so 0xFFFFFFFF + 1 gives a
        // carry of 1.
        rt = SPU_CMP(ra + rb < ra) & 1;
        break;
    case SPU_INSN_CGX: {
        SpuReg c = rt & 1, s = ra + rb;
        // The carry can come from either addition: 0xFFFFFFFF + 0 does not wrap, but adding a
        // carry in of 1 then does.
        rt = (SPU_CMP(s < ra) | SPU_CMP(s + c < s)) & 1;
        break;
    }
    case SPU_INSN_BG:
        // 1 means no borrow, the form SFX takes as its carry in.
        rt = SPU_CMP(rb >= ra) & 1;
        break;
    case SPU_INSN_BGX: {
        SpuReg c = rt & 1;
        // Equal words borrow unless the carry in is 1.
        rt = ((SPU_CMP(rb > ra)) | (SPU_CMP(rb == ra) & SPU_CMP(c != 0))) & 1;
        break;
    }
    case SPU_INSN_AH:
    case SPU_INSN_SFH:
    case SPU_INSN_CEQH:
    case SPU_INSN_CGTH:
    case SPU_INSN_CLGTH:
    case SPU_INSN_SHLH:
    case SPU_INSN_ROTH:
    case SPU_INSN_ROTHM:
    case SPU_INSN_ROTMAH:
    case SPU_INSN_XSBH:
        rt = spu_halfwise(ra, rb, kind);
        break;
    case SPU_INSN_AHI:
    case SPU_INSN_SFHI:
    case SPU_INSN_CEQHI:
    case SPU_INSN_CGTHI:
    case SPU_INSN_CLGTHI:
    case SPU_INSN_SHLHI:
    case SPU_INSN_ROTHI:
    case SPU_INSN_ROTHMI:
    case SPU_INSN_ROTMAHI:
        rt = spu_halfwise(ra, rh(), kind);
        break;
    case SPU_INSN_CEQB:
    case SPU_INSN_CGTB:
    case SPU_INSN_CLGTB:
    case SPU_INSN_AVGB:
    case SPU_INSN_ABSDB:
    case SPU_INSN_CNTB:
        rt = spu_bytewise(ra, rb, kind);
        break;
    case SPU_INSN_CEQBI:
    case SPU_INSN_CGTBI:
    case SPU_INSN_CLGTBI:
        rt = spu_bytewise(ra, rbyte(), kind);
        break;
    case SPU_INSN_MPY:
    case SPU_INSN_MPYU:
    case SPU_INSN_MPYH:
    case SPU_INSN_MPYS:
    case SPU_INSN_MPYHH:
    case SPU_INSN_MPYHHA:
    case SPU_INSN_MPYHHU:
    case SPU_INSN_MPYHHAU:
        // The old rt goes along for MPYHHA and MPYHHAU, which add to it.
        rt = spu_multiply(ra, rb, rt, kind);
        break;
    case SPU_INSN_MPYI:
    case SPU_INSN_MPYUI:
        rt = spu_multiply(ra, ri(), rt, kind);
        break;
    case SPU_INSN_MPYA:
        // Four-register forms write r3 and read r0 as the third source, unlike the other
        // arithmetic, where r0 is the target.
        g[d->r3] = spu_multiply(ra, rb, g[d->r0], kind);
        break;
    case SPU_INSN_CLZ:
        // __builtin_clz is undefined for 0, so that case is given 32 itself.
        for (int k = 0; k < 4; k++)
            rt[k] = ra[k] ? static_cast<uint32_t>(__builtin_clz(ra[k])) : 32;
        break;
    case SPU_INSN_FSM:
    case SPU_INSN_FSMH:
    case SPU_INSN_FSMB:
        rt = spu_form_select_mask(ra[0], kind);
        break;
    case SPU_INSN_FSMBI:
        // The 16 bits of the immediate take the place of the register word.
        rt = spu_form_select_mask(u, SPU_INSN_FSMB);
        break;
    case SPU_INSN_GB:
    case SPU_INSN_GBH:
    case SPU_INSN_GBB:
        rt = spu_gather(ra, kind);
        break;
    case SPU_INSN_SUMB: {
        SpuQuad qa = spu_quad(ra), qb = spu_quad(rb);
        for (int k = 0; k < 4; k++) {
            uint32_t sa = 0, sb = 0;
            for (int i = 0; i < 4; i++)
                sa += qa.b[4 * k + i], sb += qb.b[4 * k + i];
            // Each sum is at most 4 * 255 = 1020, so the two halves cannot overlap.
            rt[k] = sb << 16 | sa;
        }
        break;
    }
    case SPU_INSN_XSHW:
        for (int k = 0; k < 4; k++)
            rt[k] = static_cast<uint32_t>(static_cast<int16_t>(ra[k] & 0xFFFF));
        break;
    case SPU_INSN_XSWD:
        // The sources are words 1 and 3, the low half of each doubleword.
        for (int k = 0; k < 2; k++)
            spu_set_dword(rt, k,
                          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ra[2 * k + 1]))));
        break;
    // Logical.
    case SPU_INSN_AND:
        rt = ra & rb;
        break;
    case SPU_INSN_ANDC:
        rt = ra & ~rb;
        break;
    case SPU_INSN_ANDBI:
        rt = ra & rbyte();
        break;
    case SPU_INSN_ANDHI:
        rt = ra & rh();
        break;
    case SPU_INSN_ANDI:
        rt = ra & ri();
        break;
    case SPU_INSN_OR:
        rt = ra | rb;
        break;
    case SPU_INSN_ORC:
        rt = ra | ~rb;
        break;
    case SPU_INSN_ORBI:
        rt = ra | rbyte();
        break;
    case SPU_INSN_ORHI:
        rt = ra | rh();
        break;
    case SPU_INSN_ORI:
        rt = ra | ri();
        break;
    case SPU_INSN_ORX:
        rt = SpuReg{ra[0] | ra[1] | ra[2] | ra[3], 0, 0, 0};
        break;
    case SPU_INSN_XOR:
        rt = ra ^ rb;
        break;
    case SPU_INSN_XORBI:
        rt = ra ^ rbyte();
        break;
    case SPU_INSN_XORHI:
        rt = ra ^ rh();
        break;
    case SPU_INSN_XORI:
        rt = ra ^ ri();
        break;
    case SPU_INSN_NAND:
        rt = ~(ra & rb);
        break;
    case SPU_INSN_NOR:
        rt = ~(ra | rb);
        break;
    case SPU_INSN_EQV:
        rt = ~(ra ^ rb);
        break;
    case SPU_INSN_SELB:
        // A set bit in the r0 register takes the bit from rb, a clear one from ra.
        g[d->r3] = (g[d->r0] & rb) | (~g[d->r0] & ra);
        break;
    case SPU_INSN_SHUFB:
        g[d->r3] = spu_shufb(ra, rb, g[d->r0]);
        break;
    // Word compares.
    case SPU_INSN_CEQ:
        rt = SPU_CMP(ra == rb);
        break;
    case SPU_INSN_CEQI:
        rt = SPU_CMP(ra == ri());
        break;
    case SPU_INSN_CGT:
        // The conversion keeps the bits and only makes the lanes compare as signed: 0xFFFFFFFF is
        // -1 here but the largest value for CLGT.
        rt = SPU_CMP(__builtin_convertvector(ra, SpuRegS) > __builtin_convertvector(rb, SpuRegS));
        break;
    case SPU_INSN_CGTI:
        rt = SPU_CMP(__builtin_convertvector(ra, SpuRegS) > __builtin_convertvector(ri(), SpuRegS));
        break;
    case SPU_INSN_CLGT:
        rt = SPU_CMP(ra > rb);
        break;
    case SPU_INSN_CLGTI:
        // The immediate was sign-extended, so a field of 0x3FF compares as 0xFFFFFFFF.
        rt = SPU_CMP(ra > ri());
        break;
    // Shifts and rotates.
    case SPU_INSN_SHL:
        rt = spu_shl_words(ra, rb);
        break;
    case SPU_INSN_SHLI:
        rt = spu_shl_words(ra, ri());
        break;
    case SPU_INSN_ROT:
        rt = spu_rot_words(ra, rb);
        break;
    case SPU_INSN_ROTI:
        rt = spu_rot_words(ra, ri());
        break;
    case SPU_INSN_ROTM:
        rt = spu_rotm_words(ra, rb);
        break;
    case SPU_INSN_ROTMI:
        rt = spu_rotm_words(ra, ri());
        break;
    case SPU_INSN_ROTMA:
        rt = spu_rotma_words(ra, rb);
        break;
    case SPU_INSN_ROTMAI:
        rt = spu_rotma_words(ra, ri());
        break;
    case SPU_INSN_SHLQBI:
        // Bits and whole bytes are shifted by separate instructions, so only the part of the count
        // below 8 is used here.
        rt = spu_shlq_bits(ra, rb[0] & 7);
        break;
    case SPU_INSN_SHLQBII:
        rt = spu_shlq_bits(ra, u & 7);
        break;
    case SPU_INSN_SHLQBY:
        // Five bits are kept, so counts of 16 to 31 reach the helper as they are instead of
        // wrapping to 0 to 15.
        rt = spu_shlq_bytes(ra, rb[0] & 0x1F);
        break;
    case SPU_INSN_SHLQBYI:
        rt = spu_shlq_bytes(ra, u & 0x1F);
        break;
    case SPU_INSN_SHLQBYBI:
        // The count is in bits: 20 gives 2 bytes here, and SHLQBI with the same register shifts
        // the other 4.
        rt = spu_shlq_bytes(ra, (rb[0] >> 3) & 0x1F);
        break;
    case SPU_INSN_ROTQBY:
        rt = spu_rotq_bytes(ra, rb[0] & 0xF);
        break;
    case SPU_INSN_ROTQBYI:
        rt = spu_rotq_bytes(ra, u & 0xF);
        break;
    case SPU_INSN_ROTQBYBI:
        rt = spu_rotq_bytes(ra, (rb[0] >> 3) & 0xF);
        break;
    case SPU_INSN_ROTQBI:
        rt = spu_rotq_bits(ra, rb[0] & 7);
        break;
    case SPU_INSN_ROTQBII:
        rt = spu_rotq_bits(ra, u & 7);
        break;
    case SPU_INSN_ROTQMBY:
        // The right shift is coded as a negative count: -3 gives 3 bytes.
        rt = spu_shrq_bytes(ra, (0 - rb[0]) & 0x1F);
        break;
    case SPU_INSN_ROTQMBYI:
        rt = spu_shrq_bytes(ra, (0 - u) & 0x1F);
        break;
    case SPU_INSN_ROTQMBYBI:
        // Dividing before negating rounds the byte count up: -20 bits becomes -3, then 3.
        rt = spu_shrq_bytes(ra, (0 - (rb[0] >> 3)) & 0x1F);
        break;
    case SPU_INSN_ROTQMBI:
        rt = spu_shrq_bits(ra, (0 - rb[0]) & 7);
        break;
    case SPU_INSN_ROTQMBII:
        rt = spu_shrq_bits(ra, (0 - u) & 7);
        break;
    // Constants.
    case SPU_INSN_IL:
    case SPU_INSN_ILA:
        rt = ri();
        break;
    case SPU_INSN_ILH:
        rt = rh();
        break;
    case SPU_INSN_ILHU:
        rt = spu_splat(u << 16);
        break;
    case SPU_INSN_IOHL:
        // Only the low halves are ORed in, so ILHU 0x1234 followed by IOHL 0x5678 builds
        // 0x12345678.
        rt |= spu_splat(u & 0xFFFF);
        break;
    case SPU_INSN_CBD:
        // The result is a SHUFB pattern for inserting 1, 2, 4 or 8 bytes at that address; memory
        // itself is not touched.
        rt = spu_insert_controls(ra[0] + u, 1);
        break;
    case SPU_INSN_CHD:
        rt = spu_insert_controls(ra[0] + u, 2);
        break;
    case SPU_INSN_CWD:
        rt = spu_insert_controls(ra[0] + u, 4);
        break;
    case SPU_INSN_CDD:
        rt = spu_insert_controls(ra[0] + u, 8);
        break;
    case SPU_INSN_CBX:
        rt = spu_insert_controls(ra[0] + rb[0], 1);
        break;
    case SPU_INSN_CHX:
        rt = spu_insert_controls(ra[0] + rb[0], 2);
        break;
    case SPU_INSN_CWX:
        rt = spu_insert_controls(ra[0] + rb[0], 4);
        break;
    case SPU_INSN_CDX:
        rt = spu_insert_controls(ra[0] + rb[0], 8);
        break;
    // Loads and stores.
    case SPU_INSN_LQD:
        // The decoder has scaled the offset to bytes; the sum may wrap, and the load masks it.
        rt = spu_interp_load(ctx, ra[0] + u);
        break;
    case SPU_INSN_LQX:
        rt = spu_interp_load(ctx, ra[0] + rb[0]);
        break;
    case SPU_INSN_LQA:
    case SPU_INSN_LQR:
        // For LQR the target was worked out from pc at decoding, so the entry holds only for that
        // address.
        rt = spu_interp_load(ctx, d->target);
        break;
    case SPU_INSN_STQD:
        spu_interp_store(ctx, ra[0] + u, rt);
        break;
    case SPU_INSN_STQX:
        spu_interp_store(ctx, ra[0] + rb[0], rt);
        break;
    case SPU_INSN_STQA:
    case SPU_INSN_STQR:
        spu_interp_store(ctx, d->target, rt);
        break;
    // Branches.
    case SPU_INSN_BR:
    case SPU_INSN_BRA:
        to = d->target;
        break;
    case SPU_INSN_BRZ:
        // The condition is word 0 alone; the halfword forms look only at its low 16 bits.
        if (rt[0] == 0) to = d->target;
        break;
    case SPU_INSN_BRNZ:
        if (rt[0] != 0) to = d->target;
        break;
    case SPU_INSN_BRHZ:
        if ((rt[0] & 0xFFFF) == 0) to = d->target;
        break;
    case SPU_INSN_BRHNZ:
        if ((rt[0] & 0xFFFF) != 0) to = d->target;
        break;
    case SPU_INSN_BI:
        // The r2 bits are the interrupt enable and disable flags here, not a register number.
        spu_interp_interrupt_bits(ctx, d->r2);
        to = ra[0] & kSpuWordMask;
        break;
    case SPU_INSN_BIZ:
        if (rt[0] == 0) to = ra[0] & kSpuWordMask;
        break;
    case SPU_INSN_BINZ:
        if (rt[0] != 0) to = ra[0] & kSpuWordMask;
        break;
    case SPU_INSN_BIHZ:
        if ((rt[0] & 0xFFFF) == 0) to = ra[0] & kSpuWordMask;
        break;
    case SPU_INSN_BIHNZ:
        if ((rt[0] & 0xFFFF) != 0) to = ra[0] & kSpuWordMask;
        break;
    case SPU_INSN_BRSL:
    case SPU_INSN_BRASL:
        // The link is written before the call, because translated code run by it may return
        // through this register.
        rt = SpuReg{next, 0, 0, 0};
        spu_calltrace_note(pc, d->target);
        // On 1 the helper has set ctx->pc, so the common end is skipped.
        if (spu_interp_call(ctx, pc, d->target, next)) return 1;
        // Either the target, to be interpreted next, or the place where translated code that
        // served the call came back to.
        to = ctx->pc;
        break;
    case SPU_INSN_BISL: {
        // The target comes from the copy in ra, so one register may hold both it and the link.
        uint32_t target = ra[0] & kSpuWordMask;
        rt = SpuReg{next, 0, 0, 0};
        if (spu_interp_call(ctx, pc, target, next)) return 1;
        to = ctx->pc;
        break;
    }
    case SPU_INSN_BISLED: {
        uint32_t target = ra[0] & kSpuWordMask;
        rt = SpuReg{next, 0, 0, 0};
        // The link is written even when no event in the mask is pending; the run then goes on at
        // the next word and the interrupt flags stay untouched.
        if ((spu_shared(ctx->event_status).load(std::memory_order_relaxed) & ctx->event_mask) == 0) break;
        spu_interp_interrupt_bits(ctx, d->r2);
        if (spu_interp_call(ctx, pc, target, next)) return 1;
        to = ctx->pc;
        break;
    }
    case SPU_INSN_IRET:
        to = spu_interp_iret(ctx, d->r2);
        break;
    // Halts and stops.
    case SPU_INSN_HEQ:
        if (ra[0] == rb[0]) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_HEQI:
        if (ra[0] == u) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_HGT:
        if (static_cast<int32_t>(ra[0]) > static_cast<int32_t>(rb[0])) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_HGTI:
        if (static_cast<int32_t>(ra[0]) > imm) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_HLGT:
        if (ra[0] > rb[0]) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_HLGTI:
        if (ra[0] > u) return spu_interp_halt(ctx, pc);
        break;
    case SPU_INSN_STOP:
        return spu_interp_stop(ctx, u, next);
    case SPU_INSN_STOPD:
        return spu_interp_stop(ctx, SPU_STOP_STOPD, next);
    // Channels.
    case SPU_INSN_RDCH: {
        // The channel number uses the same bits as r1, so ra means nothing in the channel cases.
        SpuReg v = spu_rdch(ctx, d->channel);
        g[d->r0] = v;
        break;
    }
    case SPU_INSN_RCHCNT: {
        uint32_t n = static_cast<uint32_t>(spu_rchcnt(ctx, d->channel));
        g[d->r0] = SpuReg{n, 0, 0, 0};
        break;
    }
    case SPU_INSN_WRCH: {
        // The channel code gets a copy, so it cannot reach the register through the pointer.
        SpuReg v = rt;
        spu_wrch(ctx, d->channel, &v);
        break;
    }
    // Single precision.
    case SPU_INSN_FA:
        rt = spu_sp_fa(ra, rb);
        break;
    case SPU_INSN_FS:
        rt = spu_sp_fs(ra, rb);
        break;
    case SPU_INSN_FM:
        rt = spu_sp_fm(ra, rb);
        break;
    case SPU_INSN_FMA:
        g[d->r3] = spu_sp_madd(ra, rb, g[d->r0], SPU_SP_FMA);
        break;
    case SPU_INSN_FMS:
        g[d->r3] = spu_sp_madd(ra, rb, g[d->r0], SPU_SP_FMS);
        break;
    case SPU_INSN_FNMS:
        g[d->r3] = spu_sp_madd(ra, rb, g[d->r0], SPU_SP_FNMS);
        break;
    case SPU_INSN_FCEQ:
        rt = spu_sp_fceq(ra, rb);
        break;
    case SPU_INSN_FCGT:
        rt = spu_sp_fcgt(ra, rb);
        break;
    case SPU_INSN_FCMEQ:
        rt = spu_sp_fcmeq(ra, rb);
        break;
    case SPU_INSN_FCMGT:
        rt = spu_sp_fcmgt(ra, rb);
        break;
    case SPU_INSN_CFLTS:
        rt = spu_sp_cflts(ra, u);
        break;
    case SPU_INSN_CFLTU:
        rt = spu_sp_cfltu(ra, u);
        break;
    case SPU_INSN_CSFLT:
        rt = spu_sp_csflt(ra, u);
        break;
    case SPU_INSN_CUFLT:
        rt = spu_sp_cuflt(ra, u);
        break;
    case SPU_INSN_FREST:
        rt = spu_sp_frest(ra);
        break;
    case SPU_INSN_FRSQEST:
        rt = spu_sp_frsqest(ra);
        break;
    case SPU_INSN_FI:
        rt = spu_sp_fi(ra, rb);
        break;
    // Double precision.
    case SPU_INSN_DFA:
        rt = spu_dp_arith(ra, rb, SPU_DP_ADD);
        break;
    case SPU_INSN_DFS:
        rt = spu_dp_arith(ra, rb, SPU_DP_SUB);
        break;
    case SPU_INSN_DFM:
        rt = spu_dp_arith(ra, rb, SPU_DP_MUL);
        break;
    case SPU_INSN_DFMA:
        // In double precision the target doubles as the addend; there is no separate third source
        // as in FMA.
        rt = spu_dp_madd(ra, rb, rt, SPU_DP_MA);
        break;
    case SPU_INSN_DFMS:
        rt = spu_dp_madd(ra, rb, rt, SPU_DP_MS);
        break;
    case SPU_INSN_DFNMA:
        rt = spu_dp_madd(ra, rb, rt, SPU_DP_NMA);
        break;
    case SPU_INSN_DFNMS:
        rt = spu_dp_madd(ra, rb, rt, SPU_DP_NMS);
        break;
    case SPU_INSN_DFCEQ:
        rt = spu_dp_compare(ra, rb, SPU_DP_EQ);
        break;
    case SPU_INSN_DFCGT:
        rt = spu_dp_compare(ra, rb, SPU_DP_GT);
        break;
    case SPU_INSN_DFCMEQ:
        rt = spu_dp_compare(ra, rb, SPU_DP_MAG_EQ);
        break;
    case SPU_INSN_DFCMGT:
        rt = spu_dp_compare(ra, rb, SPU_DP_MAG_GT);
        break;
    case SPU_INSN_DFTSV:
        // The class mask sits in the r2 field; the decoder leaves imm 0 for this form.
        rt = spu_dp_test_special(ra, d->r2);
        break;
    case SPU_INSN_FESD:
        rt = spu_dp_fesd(ra);
        break;
    case SPU_INSN_FRDS:
        rt = spu_dp_frds(ra);
        break;
    // Status and special registers read as zero; hints and syncs do nothing.
    case SPU_INSN_FSCRRD:
    case SPU_INSN_MFSPR:
        rt = SpuReg{0, 0, 0, 0};
        break;
    // A kind added without a case of its own lands here and passes as a no-op.
    default: // hints, syncs and the special-purpose register writes do nothing
        break;
    }
    // This replaces whatever a helper left in ctx->pc, which is why the call cases copy it out
    // first.
    ctx->pc = to;
    *next_pc = to;
    return 0;
}
