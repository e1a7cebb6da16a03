/*
 * Translates vertex programs to HLSL and searches the text for exact fragments, so even a change
 * of spacing or brace placement in the generated code fails here. Programs come by name from the
 * corpus or are assembled in place. The translation tests go mainly through vp(), which sets the
 * start slot, translates into a fresh buffer and resets the slot. That slot belongs to the calling
 * thread and outlives a call, so a test that sets it directly must put it back to 0. The closing
 * tests cover the analysis calls, whose masks and lengths come from the program words alone.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rsx/rsx_asm.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_types.h"
#include "rsx/vp_decode.h"
#include "rsx/vp_translate.h"
#include "test_support.h"

namespace {

// ret is kShaderFail or a positive count, 1 for a program of one instruction. text is empty after
// a failure, so a test that looks only for a fragment still notices a failed translation.
struct VpResult {
    uint32_t ret;
    std::string text;
};

// The start slot is thread state, so it is set just before the translation and cleared right after
// it; otherwise the next test on this thread would have its branch targets rebased.
VpResult vp(const std::vector<uint32_t>& w, uint32_t start = 0, uint32_t vtex = 0,
            uint32_t capacity = 262144) {
    // A capacity of 0 still gets one byte of storage, so the pointer stays valid, while the
    // translator is told the real capacity.
    std::vector<char> out(capacity ? capacity : 1);
    shader_vp_set_start(start);
    const uint32_t r = shader_vp_to_hlsl_at(w.data(), uint32_t(w.size() * 4), vtex, out.data(), capacity);
    shader_vp_set_start(0);
    return {r, r == kShaderFail ? std::string() : std::string(out.data())};
}

// Fills an operand position that the operation does not read, such as source 1 of ADD.
const VpSrc kNone{};

// A program without jumps is emitted as plain statements, with no _pc state machine around them.
TEST(rsx_VpTranslate, StraightLineMove) {
    const auto r = vp(vp_case("vp_mov_pos").words);
    EXPECT_EQ(r.ret, 1u);
    EXPECT_FALSE(has(r.text, "_pc"));
    EXPECT_TRUE(
        has(r.text, "    { float4 _v = (float4)((v[0]).xyzw);\n        o[0].xyzw = _v.xyzw;\n    }\n"));
    EXPECT_TRUE(has(r.text, "cbuffer VPConst : register(b0) {\n    float4 vp_c[512];\n"));
    EXPECT_TRUE(has(r.text, "float4 a15:ATTR15;"));
    EXPECT_TRUE(has(r.text, "Out.t7 = o[14];"));
}

// Blocks start at the entry (0), at the instruction after the branch (2) and at the branch target
// (3). Instruction 1 is the branch itself and starts none, so it is emitted inside block 0.
TEST(rsx_VpTranslate, BranchBlocksAtLeaders) {
    const auto r = vp(vp_case("vp_bra_forward").words);
    EXPECT_EQ(r.ret, 4u);
    EXPECT_TRUE(has(r.text, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"));
    for (int pc : {0, 2, 3})
        EXPECT_TRUE(has(r.text, "    if (_pc == " + std::to_string(pc) + ") {\n")) << pc;
    EXPECT_FALSE(has(r.text, "if (_pc == 1)"));
    // An unconditional branch keeps the two-way form with a constant condition: 3 is the target, 2
    // the fall-through.
    EXPECT_TRUE(has(r.text, "        _pc = true ? 3 : 2;\n    }\n"));
    // Block 2 runs into block 3 without a branch, yet it has to set _pc, because block 3 is
    // guarded by its own test.
    EXPECT_TRUE(has(r.text, "        _pc = 3;\n    }\n    if (_pc == 3) {\n"));
    EXPECT_TRUE(has(r.text, "        _pc = -1;\n    }\n"));
}

// With start slot 100, the encoded target 103 becomes 103 - 100 = 3, an index into the program as
// passed. The fall-through, pc + 1, is already such an index and is not rebased.
TEST(rsx_VpTranslate, StartSlotRebasesTargets) {
    const auto r = vp(vp_case("vp_start_slot").words, 100);
    EXPECT_TRUE(has(r.text, "/* BRA pc=1 target=3 "));
    EXPECT_TRUE(has(r.text, "_pc = true ? 3 : 2;"));
    // Target 50 stays 50, where the four-instruction program has no block: it ends the program.
    EXPECT_TRUE(has(r.text, "/* BRA pc=2 target=50 "));
    EXPECT_TRUE(has(r.text, "_pc = true ? -1 : 3;"));
}

// Translates with whatever start slot the calling thread has.
std::string vp_with_current_start(const std::vector<uint32_t>& w) {
    std::vector<char> out(65536);
    // An ASSERT cannot be used here: it expands to a plain return, which a function returning a
    // string does not allow.
    EXPECT_NE(shader_vp_to_hlsl_basic(w.data(), uint32_t(w.size() * 4), out.data(), 65536), kShaderFail);
    return out.data();
}

// The same words give target 3 under slot 100 and target 103 under slot 0, so the printed target
// tells which slot a thread used. Each join comes before other is read, which keeps the two
// threads from racing on the string.
TEST(rsx_VpTranslate, StartSlotIsPerThread) {
    const auto& w = vp_case("vp_start_slot").words;
    // A slot set on another thread is not seen here, and the other way round.
    shader_vp_set_start(0);
    std::string other;
    std::thread([&] {
        shader_vp_set_start(100);
        other = vp_with_current_start(w);
    }).join();
    EXPECT_TRUE(has(other, "/* BRA pc=1 target=3 ")) << other;
    EXPECT_TRUE(has(vp_with_current_start(w), "/* BRA pc=1 target=103 "));
    shader_vp_set_start(100);
    std::thread([&] { other = vp_with_current_start(w); }).join();
    shader_vp_set_start(0);
    EXPECT_TRUE(has(other, "/* BRA pc=1 target=103 ")) << other;
}

// Every pc a transfer names has a block: none spins the state machine.
TEST(rsx_VpTranslate, TransfersNameBlocksOrEndTheProgram) {
    // Captures the numbers that follow an assignment to _pc, either arm of a conditional, or a
    // push on the call stack. The lookahead drops float literals: for 10.0 it rejects 10 because
    // of the point, and the shorter match 1 because of the digit after it.
    const std::regex transfer(R"((?:_pc = |\? | : |_cs\[_csp\] = )(-?\d+)(?![\d.]))");
    for (const VpCase& c : vp_corpus()) {
        const auto r = vp(c.words, c.start, c.vtex_mask);
        for (std::sregex_iterator m(r.text.begin(), r.text.end(), transfer), end; m != end; ++m) {
            const std::string pc = (*m)[1];
            EXPECT_TRUE(pc == "-1" || has(r.text, "    if (_pc == " + pc + ") {\n"))
                << c.name << " names " << pc;
        }
    }
    // Where the next instruction or the target lies outside the program, -1 takes its place. A
    // call in the last slot therefore pushes -1 as its return address, and returning from it ends
    // the program.
    const struct {
        const char* name;
        const char* transfer;
    } ends[] = {
        {"vp_bra_last", "        _pc = (cc[0].x > 0.0) ? 0 : -1;\n"},
        {"vp_cal_last",
         "        if ((cc[0].x == 0.0)) { _cs[_csp] = -1; _csp = min(_csp + 1, 7); _pc = 0; } else "
         "_pc = -1;\n"},
        {"vp_target_past_end", "        _pc = (cc[0].x < 0.0) ? -1 : 1;\n"},
        {"vp_target_far", "        _pc = (cc[0].x > 0.0) ? -1 : 1;\n"},
    };
    for (const auto& e : ends)
        EXPECT_TRUE(has(vp(vp_case(e.name).words).text, e.transfer)) << e.name;
}

TEST(rsx_VpTranslate, CallsAndReturns) {
    const auto r = vp(vp_case("vp_cal_ret").words);
    // The call at 0 pushes 1, the instruction after it, and jumps to 4. The min keeps the index at
    // 7 or below, inside the eight entries of _cs, however deep the calls nest.
    EXPECT_TRUE(has(
        r.text, "        if (true) { _cs[_csp] = 1; _csp = min(_csp + 1, 7); _pc = 4; } else _pc = 1;\n"));
    // A return with an empty stack ends the program instead of reading below _cs[0].
    EXPECT_TRUE(has(
        r.text,
        "        if (true) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = 3;\n"));
    EXPECT_TRUE(has(r.text, "if ((cc[0].x >= 0.0)) { if (_csp > 0)"));
    const auto b = vp(vp_case("vp_brb_clb").words);
    // Branches that are not modelled go on to the next instruction, so the program still advances.
    EXPECT_TRUE(has(b.text, "        _pc = 1; /* TODO: BRB not modelled */\n"));
    EXPECT_TRUE(has(b.text, "        _pc = 2; /* TODO: CLB not modelled */\n"));
}

// Both units read their operands and the condition register before either writes.
TEST(rsx_VpTranslate, DualIssueReadsBeforeWrites) {
    // Each hazard is a value that one unit reads and the other overwrites: a source register, the
    // condition register or an address register. The scalar result is held in _s and the old
    // condition in _c until both units have read. In the first case r[1] is overwritten only after
    // its reciprocal is in _s, and r[2].x then receives that saved value.
    const struct {
        const char* name;
        std::vector<std::string> in_order; // each text after the one before
    } cases[] = {
        {"vp_dual_hazards",
         {"    { float4 _s = (float4)((1.0/((r[1]).xyzw).x));\n", "        r[1].xyzw = _v.xyzw;\n",
          "    { float4 _v = (float4)(_s);\n        r[2].x = _v.x;\n    }\n    }\n"}},
        {"vp_dual_hazards",
         {"    { float4 _c = cc[0]; float4 _s = (float4)(exp2(((r[0]).wzyx).x));\n",
          "        if (_c.w > 0.0) cc[0].x = _v.x;\n", "        if (_c.x > 0.0) cc[0].w = _v.w;\n",
          "        if (_c.z > 0.0) r[7].y = _v.y;\n"}},
        {"vp_dual_hazards",
         {"    { float4 _s = (float4)((vp_c[(5u + a0.x) & 511u]).xyzw);\n", "a0.x = _a.x; }\n",
          "    { float4 _v = (float4)(_s);\n        r[3].xyzw = _v.xyzw;\n"}},
        {"vp_dual_branch",
         {"    { float4 _c = cc[0];\n", "        if (_c.x < 0.0) cc[0].x = _v.x;\n",
          "        _pc = (_c.x < 0.0) ? 3 : 2;\n    }\n    }\n"}},
    };
    for (const auto& c : cases) {
        const std::string text = vp(vp_case(c.name).words).text;
        size_t at = 0;
        for (const std::string& part : c.in_order) {
            at = text.find(part, at);
            // Stops at the first missing part, since a search that starts from npos could not find
            // the later ones.
            ASSERT_NE(at, std::string::npos) << c.name << " lacks, in order:\n" << part << "\n" << text;
        }
    }
    // One unit alone, or a condition update nothing tests, keeps the plain form.
    for (const char* name : {"vp_mod_mad_arl_rel", "vp_cond_05"}) {
        const std::string text = vp(vp_case(name).words).text;
        EXPECT_FALSE(has(text, "float4 _s = ") || has(text, "float4 _c = ")) << name << "\n" << text;
    }
}

TEST(rsx_VpTranslate, ConditionalWritesPerComponent) {
    const auto r = vp(vp_case("vp_cond_05").words);
    EXPECT_TRUE(has(r.text, "        cc[1].xyzw = _v.xyzw;\n"));
    EXPECT_TRUE(has(r.text, "        if (cc[1].w != 0.0) o[1].x = _v.x;\n"));
    EXPECT_TRUE(has(r.text, "        if (cc[1].y != 0.0) r[6].z = _v.z;\n"));
    EXPECT_TRUE(has(r.text, "        if (cc[1].x != 0.0) r[6].w = _v.w;\n"));
    const auto never = vp(vp_case("vp_cond_00").words);
    EXPECT_FALSE(has(never.text, "o[1].x"));
    const auto always = vp(vp_case("vp_cond_07").words);
    EXPECT_TRUE(has(always.text, "        o[1].xzw = _v.xzw;\n"));
}

TEST(rsx_VpTranslate, SourceModifiersAndAddressing) {
    const auto r = vp(vp_case("vp_mod_mad_arl_rel").words);
    // Negation is applied outside abs, giving the negative of the magnitude.
    EXPECT_TRUE(has(r.text, "vp_mul((-abs(v[15]).xyzw),(abs(vp_c[511]).wzyx))+(-abs(r[31]).xyzw)")) << r.text;
    EXPECT_TRUE(has(r.text, " _v = saturate(_v);\n        r[4].xyw = _v.xyw;\n"));
    EXPECT_TRUE(has(r.text, "    { int4 _a = (int4)floor((v[1]).xyzw); a1.xz = _a.xz; }\n"));
    // The mask wraps the sum into the 512 constants: with a1.z = 0, 1000 & 511 = 488, and with
    // a1.z = -1 it is 487.
    EXPECT_TRUE(has(r.text, "(vp_c[(1000u + a1.z) & 511u]).xyzw"));
}

TEST(rsx_VpTranslate, TemporaryDestinationsStayInTheRegisterFile) {
    const auto r = vp(vp_case("vp_reg_bounds").words);
    EXPECT_TRUE(has(r.text, "        r[30].xyzw = _v.xyzw;\n"));
    EXPECT_TRUE(has(r.text, "        r[8].xyzw = _v.xyzw;\n"));
    // o[14] is the register that StraightLineMove sees copied to Out.t7.
    EXPECT_TRUE(has(r.text, "        o[14].xyzw = _v.xyzw;\n"));
}

// Bit 1 of the mask enables texture 1, which is bound at t17 and s1. The level is explicit because
// a vertex shader has no derivatives to choose one from. Without the bit the fetch yields zeros
// and the program still translates.
TEST(rsx_VpTranslate, VertexTextures) {
    const auto& c = vp_case("vp_vec_25");
    const auto on = vp(c.words, 0, 1u << 1);
    EXPECT_TRUE(has(on.text, "rsx_vtex1.SampleLevel(rsx_vsamp1, ((v[3]).xyzw).xy, 0.0)"));
    EXPECT_TRUE(
        has(on.text, "Texture2D rsx_vtex1 : register(t17);\nSamplerState rsx_vsamp1 : register(s1);\n"));
    EXPECT_TRUE(has(vp(c.words).text, "    { float4 _v = (float4)(float4(0,0,0,0));"));
}

TEST(rsx_VpTranslate, UnhandledOpsLeaveComments) {
    EXPECT_TRUE(has(vp(vp_case("vp_vec_23").words).text, "    /* TODO: unhandled VP vec op */\n"));
    EXPECT_TRUE(has(vp(vp_case("vp_sca_19").words).text, "    /* TODO: VP flow-control op skipped */\n"));
}

// Block numbers go beyond 512, so a jump near the end of a long program still finds its block. The
// straight program does contain a branch, from 513 to the very next instruction, and gets no state
// machine.
TEST(rsx_VpTranslate, LongProgramsKeepEveryInstructionInABlock) {
    const auto r = vp(vp_case("vp_long_branchy").words);
    EXPECT_EQ(r.ret, 521u);
    EXPECT_TRUE(has(r.text, "    if (_pc == 516) {\n"));
    EXPECT_TRUE(has(r.text, "    if (_pc == 12) {\n"));
    EXPECT_FALSE(has(r.text, "    if (_pc == 512) {\n"));
    const auto s = vp(vp_case("vp_long_straight").words);
    EXPECT_FALSE(has(s.text, "_pc"));
    EXPECT_TRUE(has(s.text, "/* BRA pc=513 target=514"));
}

TEST(rsx_VpTranslate, FailsOnBadArguments) {
    const auto& w = vp_case("vp_mov_pos").words;
    EXPECT_EQ(vp(w, 0, 0, 256).ret, kShaderFail);
    EXPECT_EQ(vp(w, 0, 0, 255).ret, kShaderFail);
    std::vector<char> out(4096);
    EXPECT_EQ(shader_vp_to_hlsl_basic(nullptr, 16, out.data(), 4096), kShaderFail);
    // The extra byte is the string terminator: a buffer of exactly this size succeeds and one byte
    // less fails.
    const size_t need = vp(w).text.size() + 1;
    EXPECT_EQ(vp(w, 0, 0, uint32_t(need)).ret, 1u);
    EXPECT_EQ(vp(w, 0, 0, uint32_t(need - 1)).ret, kShaderFail);
    // A body past 196,608 bytes fails whatever the capacity.
    VpOp lit = vp_sca(VP_SCA_LIT, "xyzw", 1, vr(2));
    // A capacity of 1,048,576 bytes is well above the body limit, so the buffer size cannot be
    // what fails here.
    EXPECT_EQ(vp(vp_assemble(std::vector<VpOp>(1024, lit)), 0, 0, 1u << 20).ret, kShaderFail);
}

TEST(rsx_VpAnalysis, InputMask) {
    uint64_t m = 0;
    VpOp add = vp_vec(VP_VEC_ADD, "xyzw", 2, {vin(), vconst(), vr(1)});
    add.input = 3;
    EXPECT_EQ(shader_vp_input_mask(vp_assemble({add}).data(), 16, &m), 1);
    // Attribute 3 gives bit 3, which is 0x8.
    EXPECT_EQ(m, 0x8ull | (1ull << 32));
    // Source 1 of ADD is not read, even when it names an input.
    VpOp add2 = vp_vec(VP_VEC_ADD, "xyzw", 2, {vr(0), vin(), vr(1)});
    add2.input = 5;
    EXPECT_EQ(shader_vp_input_mask(vp_assemble({add2}).data(), 16, &m), 1);
    EXPECT_EQ(m, 1ull << 32);
    // For an operation the translator does not handle, the result is 2 and the mask claims all
    // sixteen attributes, so no input that might be read is left out.
    EXPECT_EQ(shader_vp_input_mask(vp_case("vp_vec_23").words.data(), 32, &m), 2);
    EXPECT_EQ(m, 0xFFFFull);
    EXPECT_EQ(shader_vp_input_mask(vp_assemble({add}, true).data(), 16, &m), -1);
    EXPECT_EQ(m, 0xFFFFull);
}

TEST(rsx_VpAnalysis, InputModeDeclaresOnlyUsedAttributes) {
    VpOp add = vp_vec(VP_VEC_ADD, "xyzw", 63, {vin(), kNone, vr(1)}, 0);
    add.input = 3;
    const auto w = vp_assemble({add});
    std::vector<char> out(65536);
    ASSERT_EQ(shader_vp_to_hlsl_inputs(w.data(), 16, 0, 0x8, out.data(), 65536), 1u);
    std::string t(out.data());
    EXPECT_TRUE(has(t, "struct VSInput {\n    float4 a3:ATTR3;\n};\n"));
    EXPECT_TRUE(has(t, "    v[3]=input.a3;\n"));
    // Mask 0x4 lacks attribute 3, which the program reads, so the declaration falls back to the
    // full list, up to a15.
    ASSERT_EQ(shader_vp_to_hlsl_inputs(w.data(), 16, 0, 0x4, out.data(), 65536), 1u);
    EXPECT_TRUE(has(out.data(), "float4 a15:ATTR15;\n"));
    // This program reads no attribute, so even a full mask declares none, and vertex_id keeps the
    // input struct from being empty.
    const auto mov_const = vp_assemble({vp_vec(VP_VEC_MOV, "xyzw", 63, {vconst()}, 0)});
    ASSERT_EQ(shader_vp_to_hlsl_inputs(mov_const.data(), 16, 0, 0xFFFF, out.data(), 65536), 1u);
    EXPECT_TRUE(has(out.data(), "struct VSInput {\n    uint vertex_id:SV_VertexID;\n};\n"));
}

// Constant n is bit n % 64 of word n / 64: 70 is bit 6 of m[1], and 511 is bit 63 of m[7].
TEST(rsx_VpAnalysis, ConstMaskAndLength) {
    uint64_t m[8];
    VpOp a = vp_vec(VP_VEC_MOV, "xyzw", 1, {vconst()});
    a.constant = 70;
    VpOp b = a;
    b.constant = 511;
    const auto w = vp_assemble({a, b});
    EXPECT_EQ(shader_vp_const_mask(w.data(), 32, m), 1);
    EXPECT_EQ(m[1], 1ull << 6);
    EXPECT_EQ(m[7], 1ull << 63);
    EXPECT_EQ(m[0], 0u);
    // A relative index is known only when the shader runs, so the result is 0 and the mask is
    // filled.
    b.relative = true;
    EXPECT_EQ(shader_vp_const_mask(vp_assemble({a, b}).data(), 32, m), 0);
    EXPECT_EQ(m[3], ~0ull);
    // 16 bytes cover only the first of the two instructions, which also gives 0.
    EXPECT_EQ(shader_vp_const_mask(w.data(), 16, m), 0);
    EXPECT_EQ(shader_vp_length(w.data(), 32), 2u);
    EXPECT_EQ(shader_vp_length(w.data(), 31), 0u);
}

} // namespace
