/*
 * Builds two lists of named shader programs, one for fragment and one for vertex code, and hands
 * them out whole or by name. On first use fp_corpus and vp_corpus run their add_ functions in a
 * fixed order; each of these describes instructions with the assembler's builders, encodes them
 * and appends the result. The lists never change afterwards, so references to cases stay valid.
 * Lookup returns the first match, so a new case needs a name of its own. Many programs are
 * deliberately odd: out-of-range targets, unclosed blocks, missing data.
 */
#include "rsx/rsx_corpus.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "rsx/fp_decode.h"
#include "rsx/rsx_asm.h"
#include "rsx/vp_decode.h"

namespace {

// The number is written in decimal with at least two digits, so 7 gives "07" and 10 gives "10".
// Lookups by name have to use the same form.
std::string hex_name(const char* prefix, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%02u", prefix, v);
    return buf;
}

// Result in r1 from an input, a constant and a temporary, then r1 to the colour output.
std::vector<FpOp> fp_with(FpOp op) {
    // The instruction under test must write r1 for its result to reach register 0 through this
    // MOV.
    FpOp mov = fp_op(FP_MOV, 0, {fr(1)});
    return {op, mov};
}

FpOp fp_const_op(uint32_t opcode, uint32_t dst, std::initializer_list<FpSrc> srcs, float x, float y, float z,
                 float w) {
    // The four values are encoded only if one of the sources is fconst(); otherwise they are
    // carried along and ignored.
    FpOp op = fp_op(opcode, dst, srcs);
    op.constant[0] = x, op.constant[1] = y, op.constant[2] = z, op.constant[3] = w;
    return op;
}

void add_fp_opcodes(std::vector<FpCase>& c) {
    // Walks the whole six-bit opcode field of the first page, whether or not a number has a name.
    // The sources are an input, the inline constant and r2, which nothing has written. The units
    // cycle through all 16.
    for (uint32_t opc = 0; opc < 64; opc++) {
        FpOp op = fp_const_op(opc, 1, {fin(4), fconst(), fr(2)}, 0.5f, 2.0f, -1.0f, 4.0f);
        op.unit = opc % 16;
        c.push_back({hex_name("fp_op_", opc), fp_assemble(fp_with(op))});
    }
}

void add_fp_modifiers(std::vector<FpCase>& c) {
    // The three sources mix sign, absolute value, swizzle and half precision, so each flag is
    // checked in its own source position.
    FpOp op = fp_op(FP_MAD, 1, {neg(abs_(fin(1))), abs_(swz(fr(3), "wzyx")), neg(swz(fh(2), "xxyy"))});
    op.saturate = true;
    c.push_back({"fp_mod_neg_abs_sat", fp_assemble(fp_with(op))});
    // Covers all eight values of the three-bit scale field.
    for (uint32_t s = 0; s < 8; s++) {
        FpOp scaled = fp_op(FP_MUL, 1, {fin(2), fin(3)});
        scaled.scale = s;
        c.push_back({hex_name("fp_scale_", s), fp_assemble(fp_with(scaled))});
    }
    FpOp masked = fp_op(FP_ADD, 0, {fin(1), fin(2)});
    masked.mask = "xz";
    c.push_back({"fp_mask_xz", fp_assemble({masked})});
    FpOp half = fp_op(FP_MOV, 0, {fh(5)});
    // Both source and destination are half registers, and the half destination is also the
    // program's result.
    half.dst_half = true;
    c.push_back({"fp_half_out", fp_assemble({half})});
}

void add_fp_conditions(std::vector<FpCase>& c) {
    for (uint32_t cond = 0; cond < 8; cond++) {
        // Subtracts one input from another and writes no register, so its only effect is on the
        // condition register that the next two instructions test.
        FpOp set = fp_op(FP_ADD, 0, {fin(1), neg(fin(2))});
        set.no_dst = true;
        set.set_cc = true;
        // Odd conditions use condition register 1 and even ones register 0; the test below picks
        // the same one.
        set.cc_update = cond & 1;
        FpOp use = fp_op(FP_MOV, 0, {fin(4)});
        use.cond = cond;
        use.cc_test = cond & 1;
        use.cond_swizzle = "yxwz";
        // From condition 4 up the MOV sets condition codes as well, always in register 0. The KIL
        // after it therefore sees codes from the MOV for 4 and 6, and those from the ADD for 5 and
        // 7.
        use.set_cc = cond >= 4;
        // One case out of the eight combines the condition with a partial write mask.
        use.mask = cond == 3 ? "xy" : "";
        FpOp kil = fp_op(FP_KIL, 0, {});
        kil.no_dst = true;
        kil.cond = cond;
        kil.cc_test = cond & 1;
        c.push_back({hex_name("fp_cond_", cond), fp_assemble({set, use, kil})});
    }
}

// Block offsets are bytes from the program start, and every instruction here takes 16 since none
// has a constant. In fp_loop_brk the loop at 0 and the empty IFE at 48 both end at 64, where the
// REP begins, so two blocks close at one offset before another opens.
void add_fp_flow(std::vector<FpCase>& c) {
    // 0 IFE else 48 end 64; 16 MOV; 32 MOV; 48 MOV (else); 64 MOV
    c.push_back({"fp_ife_else",
                 fp_assemble({fp_ife(1, 48, 64), fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 0, {fin(2)}),
                              fp_op(FP_MOV, 0, {fin(3)}), fp_op(FP_ADD, 0, {fr(0), fin(4)})})});
    // The else and end offsets are equal, which means there is no else part: only the MOV at 16 is
    // conditional.
    c.push_back({"fp_ife_no_else",
                 fp_assemble({fp_ife(6, 32, 32), fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)})})});
    // LOOP 0..4 with a conditional BRK, nested IFE; REP after it.
    c.push_back(
        {"fp_loop_brk", fp_assemble({fp_loop(FP_LOOP, 0, 4, 1, 64), fp_op(FP_ADD, 1, {fr(1), fin(4)}),
                                     fp_flow(FP_BRK, 4), fp_ife(7, 64, 64), fp_loop(FP_REP, 1, 3, 0, 96),
                                     fp_op(FP_MUL, 1, {fr(1), fin(5)}), fp_op(FP_MOV, 0, {fr(1)})})});
    // A BRK with no loop round it to leave.
    c.push_back({"fp_brk_outside", fp_assemble({fp_flow(FP_BRK, 7), fp_op(FP_MOV, 0, {fin(1)})})});
    // fp_flow leaves the raw words at zero, so the CAL carries target 0.
    c.push_back({"fp_cal_ret", fp_assemble({fp_flow(FP_CAL, 7), fp_flow(FP_RET, 7), fp_flow(0x50, 7),
                                            fp_op(FP_MOV, 0, {fin(1)})})});
    // The IFE at 16 points back to 0 and the LOOP at 32 ends at 16, so both blocks would end
    // before they start.
    c.push_back(
        {"fp_ife_backwards", fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_ife(7, 0, 0),
                                          fp_loop(FP_LOOP, 0, 2, 1, 16), fp_op(FP_MOV, 0, {fin(2)})})});
    std::vector<FpOp> deep;
    // Each of the 34 blocks ends at byte 560, the length of the 35 instructions, so they are all
    // still open at the last MOV.
    for (int i = 0; i < 34; i++)
        deep.push_back(fp_ife(7, 16 * 35, 16 * 35));
    deep.push_back(fp_op(FP_MOV, 0, {fin(1)}));
    c.push_back({"fp_ife_too_deep", fp_assemble(deep)});
}

void add_fp_textures(std::vector<FpCase>& c) {
    for (uint32_t opc : {FP_TEX, FP_TXP, FP_TXL, FP_TXB, FP_TXD}) {
        // Units 0 and 15 are the ends of the range. The mask 0x8002 has bits 1 and 15 set, so of
        // the three units only 0 runs with its bit clear.
        for (uint32_t unit : {0u, 1u, 15u}) {
            FpOp op = fp_op(opc, 1, {fin(4), fin(5)});
            op.unit = unit;
            c.push_back({std::string("fp_tex_") + shader_fp_opcode_name(opc) + "_" + std::to_string(unit),
                         fp_assemble(fp_with(op)), 0x8002});
        }
    }
    // Two taps of one unit at different coordinates, as a multi-tap filter writes them.
    FpOp a = fp_op(FP_TEX, 1, {fin(4)}), b = fp_op(FP_TEX, 2, {fin(5)}), p = fp_op(FP_TXP, 3, {fin(6)});
    // The taps go to separate registers, so none overwrites another.
    c.push_back({"fp_tex_taps", fp_assemble({a, b, p, fp_op(FP_ADD, 0, {fr(1), fr(2)})})});
}

void add_fp_outputs_and_bounds(std::vector<FpCase>& c) {
    // Writes registers 0 and 2 but leaves 1 out, so outputs with a gap between them are covered;
    // the next case adds 3 and 4.
    c.push_back({"fp_out_r0_r2", fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)})})});
    c.push_back({"fp_out_r0_r4", fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)}),
                                              fp_op(FP_MOV, 3, {fin(3)}), fp_op(FP_MOV, 4, {fin(4)})})});
    std::vector<FpOp> h;
    // Half registers 0, 4 and 6 take inputs 1, 3 and 4, a different one each, so a mixed-up output
    // shows.
    for (uint32_t r : {0u, 4u, 6u}) {
        FpOp op = fp_op(FP_MOV, r, {fin(r / 2 + 1)});
        op.dst_half = true;
        h.push_back(op);
    }
    c.push_back({"fp_out_h0_h6", fp_assemble(h)});
    // 63 is the highest number the six-bit register fields can hold, used here as full and half
    // source and as half destination.
    FpOp hi = fp_op(FP_ADD, 63, {fr(63), fh(63)});
    hi.dst_half = true;
    c.push_back({"fp_reg_63", fp_assemble({hi, fp_op(FP_MOV, 0, {fh(63)}), fp_op(FP_MOV, 1, {fin(15)})})});
    // FLT_MAX, NaN and a tiny negative number are values that are easily lost when constants pass
    // through text. Two instructions in a row carry their own constants, so the decoder has to
    // step over 32 bytes for each.
    c.push_back(
        {"fp_consts", fp_assemble({fp_const_op(FP_MUL, 1, {fin(1), fconst()}, 1.0f, FLT_MAX, NAN, -2.5e-7f),
                                   fp_const_op(FP_ADD, 0, {fr(1), neg(fconst())}, 0.25f, 0.5f, 0.75f, 1.0f),
                                   fp_op(FP_ADD, 0, {fin(0), fr(0)})})});
    // The last constant lies past the length: the instruction reads (0,0,0,0).
    std::vector<uint8_t> cut = fp_assemble(
        {fp_op(FP_MOV, 1, {fin(1)}), fp_const_op(FP_ADD, 0, {fr(1), fconst()}, 1, 2, 3, 4)}, true);
    // Takes off the last 16 bytes, which are the constant (1, 2, 3, 4), and shortens the program
    // from 48 to 32 bytes. It was assembled without an end bit, so only its length stops it.
    cut.resize(cut.size() - 16);
    c.push_back({"fp_const_cut", cut});
}

FpOp masked(FpOp op, const char* mask) {
    op.mask = mask;
    return op;
}

FpOp sampled(uint32_t opcode, uint32_t unit, uint32_t dst, FpSrc coord) {
    FpOp op = fp_op(opcode, dst, {coord});
    op.unit = unit;
    return op;
}

// Programs as a title writes them: per-pixel lighting, a separable blur, a loop that samples,
// a projected shadow map and a long program.
void add_fp_realistic(std::vector<FpCase>& c) {
    // One over the square root of three: used in x, y and z it makes a vector of length one.
    const float third = 0.57735027f;
    // Scalar results are kept in x alone, so later reads spread them with "xxxx". The last two
    // instructions fill different parts of r0: the MAD writes the colour and the MOV only w, taken
    // from the albedo sample. Bit 3 of the mask matches the unit of the environment sample.
    c.push_back(
        {"fp_lighting",
         fp_assemble({
             fp_op(FP_NRM, 1, {fin(5)}),                                                     // N
             masked(fp_const_op(FP_DP3, 2, {fr(1), fconst()}, third, third, third, 0), "x"), // N.L
             masked(fp_const_op(FP_MAX, 2, {swz(fr(2), "xxxx"), fconst()}, 0, 0, 0, 0), "x"),
             sampled(FP_TEX, 0, 3, fin(4)), // albedo
             fp_op(FP_MUL, 4, {fr(3), swz(fr(2), "xxxx")}),
             fp_const_op(FP_ADD, 5, {fin(6), fconst()}, third, third, third, 0), // H
             fp_op(FP_NRM, 5, {fr(5)}),
             masked(fp_op(FP_DP3, 6, {fr(1), fr(5)}), "x"),
             masked(fp_const_op(FP_MAX, 6, {swz(fr(6), "xxxx"), fconst()}, 0, 0, 0, 0), "x"),
             masked(fp_const_op(FP_POW, 6, {swz(fr(6), "xxxx"), fconst()}, 32, 32, 32, 32), "x"),
             sampled(FP_TEX, 3, 7, fr(1)), // environment
             masked(fp_const_op(FP_MAD, 4, {fr(7), fconst(), fr(4)}, 0.15f, 0.15f, 0.2f, 0), "xyz"),
             masked(fp_const_op(FP_MAD, 0, {swz(fr(6), "xxxx"), fconst(), fr(4)}, 0.8f, 0.8f, 0.75f, 0),
                    "xyz"),
             masked(fp_op(FP_MOV, 0, {swz(fr(3), "wwww")}), "w"),
         }),
         1u << 3});
    // Five weighted taps of one unit along a row, as a separable blur writes them.
    const float weights[5] = {0.227027f, 0.1945946f, 0.1216216f, 0.054054f, 0.016216f};
    std::vector<FpOp> blur;
    for (uint32_t i = 0; i < 5; i++) {
        // Tap i reads input 4 + i into register 1 + i, leaving r0 free for the sum.
        blur.push_back(sampled(FP_TEX, 0, 1 + i, fin(4 + i)));
        const float w = weights[i];
        // The first tap starts the sum with MUL, because r0 holds nothing yet; the others add to
        // it with MAD.
        blur.push_back(i == 0 ? fp_const_op(FP_MUL, 0, {fr(1), fconst()}, w, w, w, w)
                              : fp_const_op(FP_MAD, 0, {fr(1 + i), fconst(), fr(0)}, w, w, w, w));
    }
    // The blur needs no offsets, but the loop that follows does, and there constants count too.
    // MOV, LOOP and TEX take 16 bytes each, MAD and ADD 32 each, so the loop body ends at byte
    // 112. Adding a constant inside it would move that end.
    c.push_back({"fp_blur", fp_assemble(blur)});
    // Eight samples along a ray: the coordinate lives in a temporary that the loop advances.
    c.push_back(
        {"fp_loop_sample",
         fp_assemble({fp_op(FP_MOV, 1, {fin(4)}), fp_loop(FP_LOOP, 0, 8, 1, 112),
                      sampled(FP_TEX, 1, 2, fr(1)),
                      fp_const_op(FP_MAD, 0, {fr(2), fconst(), fr(0)}, 0.125f, 0.125f, 0.125f, 0.125f),
                      fp_const_op(FP_ADD, 1, {fr(1), fconst()}, 0.01f, 0.0f, 0.0f, 0.0f),
                      fp_op(FP_MOV, 0, {fr(0)})})});
    // Projected shadow-map lookup that darkens the lit colour.
    c.push_back({"fp_shadow_map",
                 fp_assemble({sampled(FP_TXP, 2, 1, fin(5)), sampled(FP_TEX, 0, 2, fin(4)),
                              fp_const_op(FP_LRP, 3, {fr(1), fr(2), fconst()}, 0.3f, 0.3f, 0.3f, 1.0f),
                              fp_op(FP_MOV, 0, {fr(3)})})});
    // A long program: 400 instructions cycling through arithmetic, samples and constants.
    static const uint32_t cycle[] = {FP_TEX, FP_MAD, FP_DP3, FP_MUL, FP_ADD, FP_MIN,
                                     FP_MAX, FP_RCP, FP_LRP, FP_FRC, FP_TXP, FP_DP4};
    std::vector<FpOp> longer;
    for (uint32_t i = 0; i < 400; i++) {
        // Opcodes repeat every 12 instructions and constants every 5. As 12 and 5 share no factor,
        // each opcode in the cycle is met both with and without a constant.
        const uint32_t opc = cycle[i % 12];
        const bool constant = i % 5 == 2;
        // Results go to r1 to r20 and sources come from r0 to r19, so most instructions depend on
        // earlier ones. Every third one starts from an input between 4 and 11 instead.
        FpOp op = fp_op(
            opc, 1 + i % 20,
            {i % 3 ? fr(i % 20) : fin(4 + i % 8), constant ? fconst() : fr((i + 7) % 20), fr((i + 11) % 20)});
        op.unit = i % 16;
        // Each instruction gets its own values: for i = 7 they are 1, -1.75, 0.125 and 7000. The f
        // + 1 keeps the first one from dividing by zero.
        const float f = float(i);
        op.constant[0] = f / 7.0f, op.constant[1] = -f * 0.25f, op.constant[2] = 1.0f / (f + 1.0f),
        op.constant[3] = f * 1000.0f;
        longer.push_back(op);
    }
    // The loop never writes r0, so this MOV is what gives the program a colour.
    longer.push_back(fp_op(FP_MOV, 0, {fr(1)}));
    c.push_back({"fp_long", fp_assemble(longer), 0x0101});
}

// ---- vertex programs ----

std::vector<VpOp> vp_with(VpOp op) {
    // Copies r1 to output 0; 63 as the temporary means that none is written.
    return {op, vp_vec(VP_VEC_MOV, "xyzw", 63, {vr(1)}, 0)};
}

// Input and constant numbers belong to the instruction, not to a source. All sources of type input
// in one instruction therefore read the same input, and likewise for constants.
VpOp vp_inputs(VpOp op, uint32_t input, uint32_t constant) {
    op.input = input;
    op.constant = constant;
    return op;
}

void add_vp_opcodes(std::vector<VpCase>& c) {
    // Covers every value of the five-bit opcode field. The texture unit cycles through 0 to 3,
    // though the assembler encodes it only for opcode 25.
    for (uint32_t opc = 0; opc < 32; opc++) {
        VpOp op = vp_inputs(vp_vec(opc, "xyzw", 1, {vin(), vconst(), vr(2)}), 3, 17);
        op.tex_unit = opc % 4;
        c.push_back({hex_name("vp_vec_", opc), vp_assemble(vp_with(op)), 0, 0xF});
    }
    for (uint32_t opc = 0; opc < 32; opc++) {
        // Branches need a sensible target, so add_vp_branches builds them.
        if (vp_is_branch(opc)) continue;
        VpOp op = vp_inputs(vp_sca(opc, "xyzw", 1, vin()), 2, 5);
        c.push_back({hex_name("vp_sca_", opc), vp_assemble(vp_with(op))});
    }
}

void add_vp_modifiers(std::vector<VpCase>& c) {
    // Uses the last of the 16 inputs and the last of the 32 temporaries, with all three abs flags
    // and saturation on.
    VpOp mad =
        vp_inputs(vp_vec(VP_VEC_MAD, "xyw", 4, {vneg(vin()), vswz(vconst(), "wzyx"), vneg(vr(31))}), 15, 511);
    mad.abs[0] = mad.abs[1] = mad.abs[2] = true;
    mad.saturate = true;
    // Loads x and z of address register 1. The mask has to include z, because the next instruction
    // indexes with component 2.
    VpOp arl = vp_inputs(vp_vec(VP_VEC_ARL, "xz", 63, {vin()}), 1, 0);
    arl.addr_reg = 1;
    // Constant 1000 plus the address register can go far beyond the table, so this also exercises
    // the range check on relative reads.
    VpOp rel = vp_inputs(vp_vec(VP_VEC_MOV, "xyzw", 63, {vconst()}, 7), 0, 1000);
    rel.relative = true;
    rel.addr_reg = 1;
    rel.addr_comp = 2;
    c.push_back(
        {"vp_mod_mad_arl_rel", vp_assemble({mad, arl, rel, vp_vec(VP_VEC_MOV, "xyzw", 63, {vr(4)}, 0)})});
    // Both units write: vector to the output, scalar to a temporary, in one instruction.
    VpOp dual = vp_inputs(vp_vec(VP_VEC_ADD, "xyzw", 2, {vin(), {}, vr(3)}, 0), 0, 0);
    // The scalar unit reads the third source, so RSQ and ADD share r3. The ADD skips the second
    // source, which is why it is given as {}.
    dual.sca_op = VP_SCA_RSQ;
    dual.sca_mask = "w";
    dual.sca_temp = 5;
    // vec_to_output stays off, so output 5 belongs to the scalar result.
    VpOp sca_out = vp_inputs(vp_sca(VP_SCA_RCP, "x", 63, vin(), 5), 1, 0);
    c.push_back({"vp_dual_issue", vp_assemble({dual, sca_out})});
    for (uint32_t cond = 0; cond < 8; cond++) {
        // Writes neither a temporary nor an output; only the condition codes of input minus r0
        // remain.
        VpOp set = vp_inputs(vp_vec(VP_VEC_ADD, "xyzw", 63, {vin(), {}, vneg(vr(0))}), 0, 0);
        set.update_cc = true;
        set.cc = cond & 1;
        // The mask leaves out y, so r6.y stays unwritten even when the condition holds, and the
        // swizzle makes each component test another one's code.
        VpOp use = vp_inputs(vp_vec(VP_VEC_MOV, "xzw", 6, {vin()}, 1), 1, 0);
        use.cond = cond;
        use.cond_test = true;
        use.cc = cond & 1;
        use.cond_swizzle = "wzyx";
        VpOp sca = vp_inputs(vp_sca(VP_SCA_EX2, "y", 7, vin()), 2, 0);
        sca.cond = cond;
        sca.cond_test = true;
        c.push_back({hex_name("vp_cond_", cond),
                     vp_assemble({set, use, sca, vp_vec(VP_VEC_MOV, "xyzw", 63, {vr(6)}, 0)})});
    }
    // Register fields past the 32 temporaries and 16 outputs.
    VpOp hi = vp_inputs(vp_vec(VP_VEC_MOV, "xyzw", 62, {vin()}, 30), 0, 0);
    // The six-bit temporary fields and the five-bit output field can hold 62, 40 and 30 without
    // being cut, so the decoder really meets these numbers.
    VpOp hs = vp_inputs(vp_sca(VP_SCA_MOV, "xyzw", 40, vin()), 0, 0);
    c.push_back({"vp_reg_bounds", vp_assemble({hi, hs, vp_vec(VP_VEC_MOV, "xyzw", 63, {vr(30)}, 0)})});
}

// Targets are instruction numbers, not bytes. They count from slot 0 of the program store, not
// from the program's first instruction.
void add_vp_branches(std::vector<VpCase>& c) {
    VpOp body = vp_inputs(vp_vec(VP_VEC_ADD, "xyzw", 1, {vr(1), {}, vin()}), 0, 0);
    VpOp out = vp_vec(VP_VEC_MOV, "xyzw", 63, {vr(1)}, 0);
    // Jumps from slot 1 to slot 3, over the second body.
    c.push_back({"vp_bra_forward", vp_assemble({body, vp_branch(VP_SCA_BRA, 3), body, out})});
    // A conditional jump from slot 1 back to slot 0, which makes a loop round the body.
    VpOp cond = vp_branch(VP_SCA_BRI, 0, 1);
    c.push_back({"vp_bri_loop", vp_assemble({body, cond, out})});
    // CAL to a subroutine at 4 that returns; RET at the end of the main part ends the program.
    c.push_back({"vp_cal_ret", vp_assemble({vp_branch(VP_SCA_CAL, 4), out, vp_branch(VP_SCA_RET, 0), body,
                                            body, vp_branch(VP_SCA_RET, 0, 6)})});
    std::vector<VpOp> nest;
    // Call i sits in slot i and targets slot i + 1, so each call is made from inside the one
    // before, nine deep, and the innermost reaches the output instruction.
    for (int i = 0; i < 9; i++)
        nest.push_back(vp_branch(VP_SCA_CLI, i + 1));
    nest.push_back(out);
    c.push_back({"vp_cal_nine", vp_assemble(nest)});
    c.push_back({"vp_brb_clb", vp_assemble({vp_branch(VP_SCA_BRB, 2), vp_branch(VP_SCA_CLB, 3), body, out})});
    // The program occupies slots 100 to 103. Target 103 is its own last instruction, while 50 lies
    // before its start.
    c.push_back({"vp_start_slot",
                 vp_assemble({body, vp_branch(VP_SCA_BRA, 103), vp_branch(VP_SCA_BRA, 50), out}), 100});
    // 1000 fits the 10-bit target field but is far outside this two-instruction program.
    c.push_back({"vp_target_far", vp_assemble({vp_branch(VP_SCA_BRA, 1000, 4), out})});
    // Transfers past the last instruction: a conditional branch or a call as the last
    // instruction, and a target behind the end.
    c.push_back({"vp_bra_last", vp_assemble({body, out, vp_branch(VP_SCA_BRA, 0, 4)})});
    c.push_back({"vp_cal_last", vp_assemble({body, out, vp_branch(VP_SCA_CAL, 0, 2)})});
    c.push_back({"vp_target_past_end", vp_assemble({vp_branch(VP_SCA_BRA, 9, 1), body, out})});
    // Longer than the leader scan, with a branch past it.
    std::vector<VpOp> big(520, body);
    // Both branches hop over a single instruction, one early in the program and one near its end,
    // out of 521 in all.
    big[10] = vp_branch(VP_SCA_BRA, 12);
    big[515] = vp_branch(VP_SCA_BRA, 517);
    big.push_back(out);
    c.push_back({"vp_long_branchy", vp_assemble(big)});
    std::vector<VpOp> straight(515, body);
    // The only branch comes after 513 plain instructions and goes to the next slot, so nothing
    // before it hints at a jump.
    straight[513] = vp_branch(VP_SCA_BRA, 514);
    straight.push_back(out);
    c.push_back({"vp_long_straight", vp_assemble(straight)});
}

// The scalar unit joined to a vector instruction.
VpOp with_scalar(VpOp v, uint32_t op, const char* mask, uint32_t temp) {
    // Only the scalar fields change. The scalar unit still reads the third source of the vector
    // instruction, so the caller has to set that up beforehand.
    v.sca_op = op;
    v.sca_mask = mask;
    v.sca_temp = temp;
    return v;
}

// Both units of one instruction where the vector result is something the scalar unit reads.
void add_vp_dual_issue(std::vector<VpCase>& c) {
    // The MOV writes r1 while the RCP reads it. If the vector result is stored first, the RCP
    // works on the new r1 and a different value ends up in r2.
    VpOp mov_rcp =
        with_scalar(vp_inputs(vp_vec(VP_VEC_MOV, "xyzw", 1, {vin(), {}, vr(1)}), 0, 0), VP_SCA_RCP, "x", 2);
    VpOp cc_ex2 =
        with_scalar(vp_inputs(vp_vec(VP_VEC_ADD, "xyzw", 63, {vin(), {}, vswz(vr(0), "wzyx")}), 1, 0),
                    VP_SCA_EX2, "y", 7);
    // The ADD updates the condition codes while the same instruction is itself conditional on
    // them, so it matters whether the EX2 sees the old or the new codes.
    cc_ex2.update_cc = true;
    cc_ex2.cond = 4;
    cc_ex2.cond_test = true;
    cc_ex2.cond_swizzle = "wzyx";
    // The ARL loads the address register that the MOV uses to index constant 5 in the same
    // instruction.
    VpOp arl_mov = with_scalar(vp_inputs(vp_vec(VP_VEC_ARL, "x", 63, {vin(), {}, vconst()}), 1, 5),
                               VP_SCA_MOV, "xyzw", 3);
    arl_mov.relative = true;
    VpOp out = vp_vec(VP_VEC_ADD, "xyzw", 63, {vr(1), {}, vr(2)}, 0);
    // The extra ADD puts r3 + r7 in r1, and the last one adds r2, so all three scalar results feed
    // the output and a wrong order shows there.
    c.push_back({"vp_dual_hazards", vp_assemble({mov_rcp, cc_ex2, arl_mov,
                                                 vp_vec(VP_VEC_ADD, "xyzw", 1, {vr(3), {}, vr(7)}), out})});
    // The branch tests the condition register that its own vector unit updates.
    VpOp cc_bra = vp_branch(VP_SCA_BRA, 3, 1);
    // vp_branch fills only the scalar half; the vector ADD is put beside it by hand. The target,
    // slot 3, skips the second mov_rcp.
    cc_bra.vec_op = VP_VEC_ADD;
    cc_bra.vec_mask = "xyzw";
    cc_bra.src[0] = vin();
    cc_bra.src[2] = vneg(vr(1));
    cc_bra.update_cc = true;
    c.push_back({"vp_dual_branch", vp_assemble({mov_rcp, cc_bra, mov_rcp, out})});
}

// Vertex programs as a title writes them: matrix-palette skinning with a lit colour.
void add_vp_realistic(std::vector<VpCase>& c) {
    static const char* const lanes[4] = {"x", "y", "z", "w"};
    std::vector<VpOp> skin;
    // Has to come first, since the next four instructions index with address register 0, component
    // x.
    skin.push_back(vp_inputs(vp_vec(VP_VEC_ARL, "x", 63, {vin()}), 7, 0)); // bone index
    // The bone's matrix rows, addressed by the index, then the view-projection rows.
    for (uint32_t row = 0; row < 4; row++) {
        // Each dot product fills one lane of r1 from one matrix row, constants 10 to 13 plus the
        // index.
        VpOp dp = vp_inputs(vp_vec(VP_VEC_DP4, lanes[row], 1, {vin(), vconst()}), 0, 10 + row);
        dp.relative = true;
        skin.push_back(dp);
    }
    // A loop of its own, because every row needs all four lanes of r1. Rows 0 to 3 fill the lanes
    // of output 0.
    for (uint32_t row = 0; row < 4; row++)
        skin.push_back(vp_inputs(vp_vec(VP_VEC_DP4, lanes[row], 63, {vr(1), vconst()}, 0), 0, row));
    // Normal: N.N then its reciprocal square root, then N.L into the colour.
    skin.push_back(vp_inputs(vp_vec(VP_VEC_DP3, "x", 2, {vin(), vin()}), 2, 0));
    // The result goes to r2.y, beside the squared length in r2.x, and the next instruction scales
    // the normal with it.
    skin.push_back(vp_sca(VP_SCA_RSQ, "y", 2, vswz(vr(2), "xxxx")));
    skin.push_back(vp_inputs(vp_vec(VP_VEC_MUL, "xyz", 3, {vin(), vswz(vr(2), "yyyy")}), 2, 0));
    VpOp lit = vp_inputs(vp_vec(VP_VEC_DP3, "x", 4, {vr(3), vconst()}), 0, 20);
    // The dot product and LIT go out as one instruction, as the two units allow.
    skin.push_back(with_scalar(lit, VP_SCA_LIT, "xyzw", 5));
    // Takes the larger of the dot product and constant 21, component by component, as output 1.
    skin.push_back(vp_inputs(vp_vec(VP_VEC_MAX, "xyzw", 63, {vswz(vr(4), "xxxx"), vconst()}, 1), 0, 21));
    skin.push_back(vp_inputs(vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 7), 8, 0));
    c.push_back({"vp_skinning", vp_assemble(skin)});
}

} // namespace

const std::vector<FpCase>& fp_corpus() {
    // A function-local static is built on the first call and only once, even with several threads,
    // and does not depend on the order in which files initialise their globals.
    static const std::vector<FpCase> corpus = [] {
        std::vector<FpCase> c;
        // This plain program comes first on purpose of position: find_case falls back to the front
        // of the list.
        c.push_back({"fp_mov_col0", fp_assemble({fp_op(FP_MOV, 0, {fin(1)})})});
        add_fp_opcodes(c);
        add_fp_modifiers(c);
        add_fp_conditions(c);
        add_fp_flow(c);
        add_fp_textures(c);
        add_fp_outputs_and_bounds(c);
        add_fp_realistic(c);
        return c;
    }();
    return corpus;
}

const std::vector<VpCase>& vp_corpus() {
    static const std::vector<VpCase> corpus = [] {
        std::vector<VpCase> c;
        c.push_back(
            {"vp_mov_pos", vp_assemble({vp_inputs(vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0), 0, 0)})});
        add_vp_opcodes(c);
        add_vp_modifiers(c);
        add_vp_branches(c);
        add_vp_dual_issue(c);
        add_vp_realistic(c);
        return c;
    }();
    return corpus;
}

// An unknown name records a test failure but does not stop the test, so the caller still needs a
// valid reference and gets the first case. The list must therefore not be empty.
template <typename Case> const Case& find_case(const std::vector<Case>& corpus, const std::string& name) {
    for (const Case& c : corpus)
        if (c.name == name) return c;
    ADD_FAILURE() << "no corpus case " << name;
    return corpus.front();
}

const FpCase& fp_case(const std::string& name) {
    return find_case(fp_corpus(), name);
}
const VpCase& vp_case(const std::string& name) {
    return find_case(vp_corpus(), name);
}
