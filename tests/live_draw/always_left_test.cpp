/*
 * Checks the code that mirrors the game's picture and moves its HUD to the other side, from the
 * vertex program interpreter up to the final constants. AlScene puts vertices, programs and
 * textures into guest memory and RSX state, and its draw() hands them to always_left_apply, which
 * mirrors a draw, moves it or marks it as deferred. A deferred draw is then passed to
 * always_left_defer, which notes where its constant block lies, and always_left_place writes the
 * final scale or offset there and empties the list. AlwaysLeftState carries the on/off state and
 * the counters from call to call, so the order of draws within a case matters. Separate cases
 * cover the HUD rule, the placement of hand-made lists and the trace window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "display/live_draw_state.h"
#include "fetch_helpers.h"
#include "live_draw/always_left.h"
#include "live_draw/trace_gate.h"
#include "live_draw/vp_interpret.h"
#include "rsx/fp_decode.h"
#include "rsx/rsx_asm.h"
#include "rsx/vp_decode.h"
#include "test_support.h"

namespace {

// Needed for the rule that zero times infinity is 0 in a vertex program; plain IEEE arithmetic
// gives NaN.
constexpr float kAlInf = std::numeric_limits<float>::infinity();

// ---- the vertex program on the processor ----

struct AlVpMachine {
    // Holds the complete instruction and constant stores, so the cases create the machine on the
    // heap. A new one starts with everything zero.
    uint32_t ucode[RSX_VP_INSTRUCTIONS][4] = {};
    uint32_t constants[RSX_VP_CONSTANTS][4] = {};
    float in[LD_VP_INPUTS][4] = {};
    float out[LD_VP_OUTPUTS][4] = {};
    // start counts instructions of four words each. There is no range check, so the program has to
    // fit behind it.
    void load(const std::vector<uint32_t>& words, uint32_t start = 0) {
        std::memcpy(ucode[start], words.data(), words.size() * 4);
    }
    // The constants are stored as raw words; the float's bits are copied, not converted.
    void constant(uint32_t i, const float v[4]) { std::memcpy(constants[i], v, 16); }
    LdVpRun run(uint32_t start = 0) { return ld_vp_interpret(ucode, start, in, constants, out); }
};

constexpr uint32_t kAlC = 5; // the constant the cases read

// Input and constant belong to the instruction, not to a source, so all its sources read the same
// input register and the same constant.
VpOp al_op(VpOp op, uint32_t input = 0, uint32_t constant = kAlC) {
    op.input = input, op.constant = constant;
    return op;
}
// A vector op from v0 (and c5) into output 1.
VpOp al_vec(uint32_t op, std::initializer_list<VpSrc> srcs) {
    return al_op(vp_vec(op, "xyzw", 63, srcs, 1));
}
// The scalar unit works on the constant. For most opcodes that means its x component, 0.25 in the
// table below, repeated into the four outputs.
VpOp al_sca(uint32_t op) {
    return al_op(vp_sca(op, "xyzw", 63, vconst(), 1));
}

TEST(AlwaysLeftVp, EveryOpcodeAsTheShaderComputesIt) {
    // none fills the middle source of ADD, which that opcode does not read.
    const VpSrc a = vin(), b = vconst(), none{};
    // Picked so that similar opcodes differ: DP3 is 0.5 - 6 - 0.5 = -6, DPH adds B's w of 3 to
    // give -3, and DP4 adds 4 * 3 to give 6. LIT reads B as (0.25, 2, -1, 3) and yields 2^3 = 8 in
    // z.
    const float A[4] = {2, -3, 0.5f, 4}, B[4] = {0.25f, 2, -1, 3};
    const struct {
        const char* name;
        VpOp op;
        float want[4];
    } cases[] = {
        {"MOV", al_vec(VP_VEC_MOV, {a}), {2, -3, 0.5f, 4}},
        {"MUL", al_vec(VP_VEC_MUL, {a, b}), {0.5f, -6, -0.5f, 12}},
        {"ADD reads sources 0 and 2", al_vec(VP_VEC_ADD, {a, none, b}), {2.25f, -1, -0.5f, 7}},
        {"MAD", al_vec(VP_VEC_MAD, {a, b, b}), {0.75f, -4, -1.5f, 15}},
        {"DP3", al_vec(VP_VEC_DP3, {a, b}), {-6, -6, -6, -6}},
        {"DPH", al_vec(VP_VEC_DPH, {a, b}), {-3, -3, -3, -3}},
        {"DP4", al_vec(VP_VEC_DP4, {a, b}), {6, 6, 6, 6}},
        {"DST", al_vec(VP_VEC_DST, {a, b}), {1, -6, 0.5f, 3}},
        {"MIN", al_vec(VP_VEC_MIN, {a, b}), {0.25f, -3, -1, 3}},
        {"MAX", al_vec(VP_VEC_MAX, {a, b}), {2, 2, 0.5f, 4}},
        {"SLT", al_vec(VP_VEC_SLT, {a, b}), {0, 1, 0, 0}},
        {"SGE", al_vec(VP_VEC_SGE, {a, b}), {1, 0, 1, 1}},
        {"SEQ", al_vec(VP_VEC_SEQ, {a, a}), {1, 1, 1, 1}},
        {"SGT", al_vec(VP_VEC_SGT, {a, b}), {1, 0, 1, 1}},
        {"SLE", al_vec(VP_VEC_SLE, {a, b}), {0, 1, 0, 0}},
        {"SNE", al_vec(VP_VEC_SNE, {a, b}), {1, 1, 1, 1}},
        {"FRC", al_vec(VP_VEC_FRC, {a}), {0, 0, 0.5f, 0}},
        {"FLR", al_vec(VP_VEC_FLR, {a}), {2, -3, 0, 4}},
        {"SFL", al_vec(VP_VEC_SFL, {}), {0, 0, 0, 0}},
        {"STR", al_vec(VP_VEC_STR, {}), {1, 1, 1, 1}},
        {"SSG", al_vec(VP_VEC_SSG, {a}), {1, -1, 1, 1}},
        {"negated and swizzled", al_vec(VP_VEC_MOV, {vneg(vswz(a, "wzyx"))}), {-4, -0.5f, 3, -2}},
        {"scalar MOV", al_sca(VP_SCA_MOV), {0.25f, 0.25f, 0.25f, 0.25f}},
        {"RCP", al_sca(VP_SCA_RCP), {4, 4, 4, 4}},
        {"RCC", al_sca(VP_SCA_RCC), {4, 4, 4, 4}},
        {"RSQ", al_sca(VP_SCA_RSQ), {2, 2, 2, 2}},
        {"EXP", al_sca(VP_SCA_EXP), {1.1892071f, 1.1892071f, 1.1892071f, 1.1892071f}},
        {"EX2", al_sca(VP_SCA_EX2), {1.1892071f, 1.1892071f, 1.1892071f, 1.1892071f}},
        {"LOG", al_sca(VP_SCA_LOG), {-2, -2, -2, -2}},
        {"LG2", al_sca(VP_SCA_LG2), {-2, -2, -2, -2}},
        {"LIT", al_sca(VP_SCA_LIT), {1, 0.25f, 8, 1}},
        {"SIN", al_sca(VP_SCA_SIN), {0.24740396f, 0.24740396f, 0.24740396f, 0.24740396f}},
        {"COS", al_sca(VP_SCA_COS), {0.96891242f, 0.96891242f, 0.96891242f, 0.96891242f}},
    };
    for (const auto& c : cases) {
        // A new machine for each opcode, so that no output is left over from the one before.
        auto m = std::make_unique<AlVpMachine>();
        std::memcpy(m->in[0], A, sizeof A);
        m->constant(kAlC, B);
        m->load(vp_assemble({c.op}));
        ASSERT_EQ(m->run(), LD_VP_RAN) << c.name;
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(m->out[1][i], c.want[i], 1e-5f) << c.name << " component " << i;
    }
}

TEST(AlwaysLeftVp, ZeroFactorsMasksAndSaturation) {
    auto m = std::make_unique<AlVpMachine>();
    // Components x and w pair 0 with infinity, y pairs 2 with infinity, and z stays finite at -0.5
    // * 3.
    const float A[4] = {0, 2, -0.5f, 0}, B[4] = {kAlInf, kAlInf, 3, kAlInf};
    std::memcpy(m->in[0], A, sizeof A);
    m->constant(kAlC, B);
    // Saturation clamps to 0..1, so (0, 2, -0.5, 0) becomes (0, 1, 0, 0).
    VpOp sat = al_vec(VP_VEC_MOV, {vin()});
    sat.saturate = true, sat.out_reg = 2;
    // With z and w masked out, output 3 keeps its starting values there and reads (0, 2, 0, 1).
    VpOp xy = al_vec(VP_VEC_MOV, {vin()});
    xy.vec_mask = "xy", xy.out_reg = 3;
    m->load(vp_assemble({al_vec(VP_VEC_MUL, {vin(), vconst()}), sat, xy,
                         al_op(vp_vec(VP_VEC_DP4, "xyzw", 63, {vin(), vconst()}, 4))}));
    ASSERT_EQ(m->run(), LD_VP_RAN);
    EXPECT_EQ(m->out[1][0], 0.0f); // 0 x infinity
    EXPECT_EQ(m->out[1][1], kAlInf);
    EXPECT_EQ(m->out[1][3], 0.0f);
    const float sat_want[4] = {0, 1, 0, 0}, xy_want[4] = {0, 2, 0, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m->out[2][i], sat_want[i]) << i;
        EXPECT_EQ(m->out[3][i], xy_want[i]) << i;
    }
    EXPECT_EQ(m->out[4][0], kAlInf); // 2 x inf + -0.5 x 3, the zero products 0
    EXPECT_EQ(m->out[0][3], 1.0f);   // untouched outputs start at (0, 0, 0, 1)
}

TEST(AlwaysLeftVp, WhatIsNotModelledIsUnsupported) {
    VpOp relative = al_vec(VP_VEC_MOV, {vconst()});
    relative.relative = true;
    VpOp conditional = al_vec(VP_VEC_MOV, {vin()});
    conditional.cond_test = true, conditional.cond = 1;
    const struct {
        const char* name;
        std::vector<VpOp> ops;
        // Assembles the program without the end bit on its last instruction, so the interpreter
        // finds no place to stop.
        bool no_end;
    } cases[] = {
        {"address register", {al_op(vp_vec(VP_VEC_ARL, "x", 63, {vin()}))}, false},
        {"texture fetch", {al_vec(VP_VEC_TXL, {vin()})}, false},
        {"branch", {vp_branch(VP_SCA_BRA, 2), al_vec(VP_VEC_MOV, {vin()})}, false},
        {"branch by condition", {vp_branch(VP_SCA_BRI, 2, 1), al_vec(VP_VEC_MOV, {vin()})}, false},
        {"call", {vp_branch(VP_SCA_CAL, 2), al_vec(VP_VEC_MOV, {vin()})}, false},
        {"return", {vp_branch(VP_SCA_RET, 0), al_vec(VP_VEC_MOV, {vin()})}, false},
        {"push", {al_op(vp_sca(VP_SCA_PSH, "x", 63, vin()))}, false},
        {"pop", {al_op(vp_sca(VP_SCA_POP, "x", 63, vin()))}, false},
        {"relative constant", {relative}, false},
        {"conditional write", {conditional}, false},
        {"no end bit", {al_vec(VP_VEC_MOV, {vin()})}, true},
    };
    for (const auto& c : cases) {
        auto m = std::make_unique<AlVpMachine>();
        m->load(vp_assemble(c.ops, c.no_end));
        // The whole run is reported as unsupported, so a caller cannot mistake half-computed
        // outputs for a position.
        EXPECT_EQ(m->run(), LD_VP_UNSUPPORTED) << c.name;
    }
    // The last slot holds a whole program of one instruction; past the store nothing runs.
    auto m = std::make_unique<AlVpMachine>();
    // The boundary from both sides: the last slot is a valid start, the index one past it is
    // refused.
    m->load(vp_assemble({al_vec(VP_VEC_STR, {})}), RSX_VP_INSTRUCTIONS - 1);
    EXPECT_EQ(m->run(RSX_VP_INSTRUCTIONS - 1), LD_VP_RAN);
    EXPECT_EQ(m->run(RSX_VP_INSTRUCTIONS), LD_VP_UNSUPPORTED);
}

// ---- the HUD rule ----

TEST(AlwaysLeftRule, CodesOverBoxes) {
    // Boxes are left, right, bottom, top in clip coordinates from -1 to 1, so a shift of 1 is half
    // the screen width. The last two rows differ only in width: 0.2 wide moves by the half screen,
    // 0.4 wide is reflected by -(-0.9 - 0.5) = 1.4.
    const struct {
        const char* name;
        AlwaysLeftBox box;
        // The second and third rows share one box; eight vertices in place of four turn code 2
        // into 3.
        uint32_t vertices;
        uint32_t code;
        float shift;
    } cases[] = {
        {"across the centre, low", {-0.5f, 0.5f, -0.2f, 0.2f}, 4, 1, 0},
        {"across the top", {-0.5f, 0.5f, 0.5f, 0.9f}, 4, 2, 0},
        {"across the top, a batch of pieces", {-0.5f, 0.5f, 0.5f, 0.9f}, 8, 3, 0},
        {"top left panel", {-0.975f, -0.875f, 0.91f, 0.955f}, 4, 4, 1.0f},
        {"top right panel", {0.875f, 0.975f, 0.91f, 0.955f}, 4, 4, -1.0f},
        {"bottom band", {-0.9f, -0.5f, -0.9f, -0.8f}, 4, 1, 0},
        {"reaching the middle", {-0.9f, -0.5f, -0.2f, 0.1f}, 4, 1, 0},
        {"narrow, lower middle", {-0.9f, -0.7f, -0.5f, -0.45f}, 4, 4, 1.0f},
        {"wide, lower middle: reflected", {-0.9f, -0.5f, -0.5f, -0.45f}, 4, 5, 1.4f},
    };
    for (const auto& c : cases) {
        const AlwaysLeftRule r = always_left_hud_rule(c.box, c.vertices);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_NEAR(r.shift, c.shift, 1e-6f) << c.name;
    }
}

// ---- draws through always_left_apply ----

constexpr uint32_t kAlScene = 0x800000, kAlTexcoords = 0x8000, kAlHud = 0x900000;
// The attribute that carries the first texture coordinate; AlScene's program copies it to output
// 7.
constexpr uint32_t kAlTexcoordAttr = 8;
constexpr uint32_t kAlCullFace = 0x183C;

// u is the horizontal texture coordinate. Whether it rises or falls from left to right tells a
// plain quad from a flipped one.
struct AlVertex {
    float x, y, u;
};

// A display buffer at 0 (1280 x 720), a scene surface twice its size, a program that passes the
// position and the first texture coordinate through, and a fragment program sampling unit 0.
struct AlScene {
    // Guest memory is shared, and vertices() writes to the same addresses each time, so a draw has
    // to be applied before the next one is laid out.
    FetchMemory& m = guest();
    FetchState st;
    std::unique_ptr<LiveDrawContext> c = std::make_unique<LiveDrawContext>();
    std::unique_ptr<LdDrawLists> lists = std::make_unique<LdDrawLists>();
    // Samples unit 0 at input 4, the coordinate that vertex output 7 feeds, which ties u to the
    // texture.
    std::vector<uint8_t> fp = fp_assemble({[] {
        FpOp op = fp_op(FP_TEX, 0, {fin(4)});
        op.unit = 0;
        return op;
    }()});
    // Index 1 in the surfaces array, the scene surface, given as what the draw samples.
    int32_t sampled[1] = {1};
    AlScene() {
        // The buffer lies at offset 0 with 1280 * 4 = 5120 bytes a row. Surface 0 keeps its
        // default offset and has the same size, which makes it the display view.
        c->display_buffers[0] = {0, 0, 5120, 1280, 720, 1, 0};
        c->surfaces[0].width = 1280, c->surfaces[0].height = 720;
        c->surfaces[1].offset = kAlScene, c->surfaces[1].width = 2560, c->surfaces[1].height = 1440;
        c->surface_count = 2;
        st.array(0, kTypeFloat, 4, 16, kPositions);
        st.array(kAlTexcoordAttr, kTypeFloat, 4, 16, kAlTexcoords);
        program({vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0), [] {
                     VpOp op = vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 7);
                     op.input = kAlTexcoordAttr;
                     return op;
                 }()});
        texture(kAlScene);
    }
    // Clears the store first, so that a shorter program is not followed by instructions of the
    // last one.
    void program(const std::vector<VpOp>& ops) {
        std::vector<uint32_t> w = vp_assemble(ops);
        std::memset(st.s->vp_ucode, 0, sizeof st.s->vp_ucode);
        std::memcpy(st.s->vp_ucode, w.data(), w.size() * 4);
    }
    // Writes unit 0's offset, its format word and the enable bit. The format's low value of 1
    // means local memory; TextureIdentityHash uses 2 for main memory.
    void texture(uint32_t offset) {
        rsx_dispatch_method(st.s.get(), RSX_TEXTURE, offset);
        rsx_dispatch_method(st.s.get(), RSX_TEXTURE + 4, 1);
        rsx_dispatch_method(st.s.get(), RSX_TEXTURE + 0xC, 0x80000000u);
    }
    void culling(bool on) { rsx_dispatch_method(st.s.get(), kAlCullFace, on ? 1 : 0); }
    // The draw's vertices as one DRAW_ARRAYS range.
    void vertices(const std::vector<AlVertex>& v) {
        // Both arrays have a stride of 16 bytes. With w = 1 the clip position equals x and y, so
        // the cases can state their boxes directly.
        for (uint32_t i = 0; i < v.size(); i++) {
            m.bef(kPositions + 16 * i, v[i].x), m.bef(kPositions + 16 * i + 4, v[i].y);
            m.bef(kPositions + 16 * i + 8, 0.5f), m.bef(kPositions + 16 * i + 12, 1.0f);
            m.bef(kAlTexcoords + 16 * i, v[i].u);
        }
        *lists = {};
        // An empty list still makes one range, with a count of 0, which is how the no-vertices
        // case is built.
        lists->arrays[0] = {0, static_cast<uint32_t>(v.size())};
        lists->arrays_count = 1;
    }
    // The result points into this scene, its lists and guest memory, so it describes whatever was
    // set last and must not outlive the scene.
    AlwaysLeftDraw draw(uint32_t frame, bool request) {
        return {c.get(),
                st.s.get(),
                lists.get(),
                FetchMemory::resolve,
                &m,
                frame,
                0,
                sampled,
                1,
                1280.0f,
                720.0f,
                request,
                false,
                fp.data(),
                static_cast<uint32_t>(fp.size())};
    }
};

// Corners in triangle strip order: bottom left, bottom right, top left, top right. Passing 1 and 0
// for the two u values gives a quad whose texture runs right to left.
std::vector<AlVertex> al_quad(float x0, float x1, float y0, float y1, float u_left = 0, float u_right = 1) {
    return {{x0, y0, u_left}, {x1, y0, u_right}, {x0, y1, u_left}, {x1, y1, u_right}};
}

// Scale and offset start as the identity, so any change from 1 and 0 was made by
// always_left_apply.
struct AlApplied {
    AlwaysLeftResult r;
    float scale[4] = {1, 1, 1, 0}, offset[4] = {0, 0, 0, 0};
    std::string err;
};
// Captures stderr around the one call, so a case can tell which draw printed a line.
AlApplied al_apply(AlwaysLeftState* st, HudDeferList* list, const AlwaysLeftDraw& d) {
    AlApplied run;
    testing::internal::CaptureStderr();
    run.r = always_left_apply(st, list, d, run.scale, run.offset);
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// A constant block's vp_posscale and vp_posoffset, as the ring holds them.
struct AlBlock {
    float scale[4] = {1, 1, 1, 0}, offset[4] = {0, 0, 0, 0};
};
// always_left_defer is given just the address of scale and yet the offset changes too, so the two
// arrays have to lie next to each other without padding.
static_assert(sizeof(AlBlock) == 32);

TEST(AlwaysLeftApply, PictureCopyMirroredThenHudPanelsMovedAndPlaced) {
    AlScene sc;
    AlwaysLeftState st{};
    auto list = std::make_unique<HudDeferList>();
    // A quad over the whole screen that samples the scene surface is taken for the picture itself,
    // and is mirrored by a negative x scale.
    sc.vertices(al_quad(-1, 1, -1, 1));
    AlApplied pic = al_apply(&st, list.get(), sc.draw(10, true));
    EXPECT_STREQ(pic.r.outcome, "copy-mirrored");
    EXPECT_TRUE(pic.r.mirrored);
    EXPECT_EQ(pic.scale[0], -1.0f);
    EXPECT_NE(pic.err.find("[always-left] on at frame 10 (so far: 1 frames, 0 pictures mirrored"),
              std::string::npos)
        << pic.err;
    EXPECT_EQ(st.stats.pictures, 1u);

    // The HUD draws sample their own texture: a top-left panel goes half the screen right.
    sc.texture(kAlHud);
    // Mirroring reverses a triangle's winding, so a draw with culling on can be moved but would
    // vanish if it were mirrored.
    sc.culling(true);
    sc.vertices(al_quad(-0.975f, -0.875f, 0.91f, 0.955f));
    AlApplied panel = al_apply(&st, list.get(), sc.draw(10, true));
    EXPECT_STREQ(panel.r.outcome, "hud-deferred");
    ASSERT_TRUE(panel.r.deferred);
    AlBlock b;
    // Returns 0 because nothing moves yet: the block's address is noted and the block itself is
    // written at the placement. b must therefore stay alive until then.
    EXPECT_EQ(always_left_defer(&st, list.get(), b.scale, 1, 0, true, 1280, 10), 0.0f);
    // The same panel drawn flipped with culling off: mirrored at the placement.
    sc.culling(false);
    // u falls from 1 to 0 here, which marks the quad as flipped.
    sc.vertices(al_quad(-0.975f, -0.875f, 0.80f, 0.85f, 1, 0));
    AlApplied flipped = al_apply(&st, list.get(), sc.draw(10, true));
    ASSERT_TRUE(flipped.r.deferred);
    AlBlock f;
    always_left_defer(&st, list.get(), f.scale, 1, 0, true, 1280, 10);
    ASSERT_EQ(list->count, 2u);
    // Flush reason 0 stands for the end of the frame; a mid-frame submission passes another
    // number.
    always_left_place(&st, list.get(), &hud_group_table, 0, false);
    EXPECT_EQ(list->count, 0u);
    // Deferred, it is reflected about the centre line (16..80 of 1280 lands at 1200..1264).
    EXPECT_NEAR(b.offset[0], 1.85f, 1e-5f);
    EXPECT_EQ(b.scale[0], 1.0f);
    // A scale of -1 without an offset maps each x to -x, so the quad lands on the other side and
    // its flip is undone in one step.
    EXPECT_EQ(f.scale[0], -1.0f);
    EXPECT_EQ(f.offset[0], 0.0f);
    EXPECT_EQ(st.stats.moved, 1u);
    EXPECT_EQ(st.stats.mirrored, 1u);

    // The request withdrawn: the next frame's first handled draw turns it off.
    sc.texture(kAlScene);
    sc.vertices(al_quad(-1, 1, -1, 1));
    // Frame 11 without the request: the state switches off and reports its totals, and this
    // full-screen copy passes unchanged.
    AlApplied off = al_apply(&st, list.get(), sc.draw(11, false));
    EXPECT_NE(off.err.find(
                  "[always-left] off at frame 11 (so far: 1 frames, 1 pictures mirrored, HUD draws 1 moved / "
                  "1 mirrored / 0 kept in place / 0 left as they were)\n"),
              std::string::npos)
        << off.err;
    EXPECT_EQ(st.active, 0);
    EXPECT_FALSE(off.r.mirrored);
    EXPECT_EQ(off.scale[0], 1.0f);
}

TEST(AlwaysLeftApply, DrawsLeftAsTheGameDrewThem) {
    AlScene sc;
    AlwaysLeftState st{};
    auto list = std::make_unique<HudDeferList>();
    sc.vertices(al_quad(-1, 1, -1, 1));
    // The first draw switches the mode on, so the cases below run with it active.
    al_apply(&st, list.get(), sc.draw(5, true));
    // One vertex more than the 64 that are examined.
    std::vector<AlVertex> many;
    for (uint32_t i = 0; i < 65; i++)
        many.push_back({-0.9f + 0.001f * static_cast<float>(i), 0.9f, 0});
    const struct {
        const char* name;
        std::vector<AlVertex> v;
        bool branch;
        const char* outcome;
    } cases[] = {
        {"65 vertices", many, false, "vertices-over-64"},
        {"a program with a branch", al_quad(-0.975f, -0.875f, 0.91f, 0.955f), true, "vp-unsupported"},
        {"no vertices", {}, false, "no-vertices"},
    };
    for (const auto& c : cases) {
        sc.vertices(c.v);
        // The branching program stays loaded afterwards. The empty draw and the draw into another
        // view still get their own outcomes, so both are settled before the program matters.
        if (c.branch) sc.program({vp_branch(VP_SCA_BRA, 1), vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0)});
        const uint64_t left = st.stats.left;
        AlApplied run = al_apply(&st, list.get(), sc.draw(5, true));
        EXPECT_STREQ(run.r.outcome, c.outcome) << c.name;
        EXPECT_FALSE(run.r.deferred || run.r.mirrored) << c.name;
        EXPECT_EQ(run.offset[0], 0.0f) << c.name;
        EXPECT_EQ(st.stats.left, left + 1) << c.name;
    }
    // Not into a display view: nothing is decided.
    sc.vertices(al_quad(-0.975f, -0.875f, 0.91f, 0.955f));
    AlwaysLeftDraw d = sc.draw(5, true);
    // The viewport no longer matches the display buffer's 1280 x 720.
    d.vw = 640;
    EXPECT_STREQ(al_apply(&st, list.get(), d).r.outcome, "not-screen");
}

TEST(AlwaysLeftApply, FullDeferredListMovesAtOnce) {
    AlScene sc;
    AlwaysLeftState st{};
    auto list = std::make_unique<HudDeferList>();
    sc.vertices(al_quad(-1, 1, -1, 1));
    al_apply(&st, list.get(), sc.draw(7, true));
    sc.texture(kAlHud);
    sc.vertices(al_quad(-0.975f, -0.875f, 0.91f, 0.955f));
    // Sized once before the loop, because the list keeps the address of each block and a growing
    // vector would move them.
    std::vector<AlBlock> blocks(AL_DEFER_MAX);
    for (uint32_t i = 0; i < AL_DEFER_MAX; i++) {
        ASSERT_TRUE(al_apply(&st, list.get(), sc.draw(7, true)).r.deferred) << i;
        always_left_defer(&st, list.get(), blocks[i].scale, 1, 0, true, 1280, 7);
    }
    // One draw more than the list holds. It is moved directly by the rule's half screen: an offset
    // of 1.0, or 1280 / 2 = 640 pixels.
    AlApplied last = al_apply(&st, list.get(), sc.draw(7, true));
    EXPECT_STREQ(last.r.outcome, "hud-moved");
    EXPECT_FALSE(last.r.deferred);
    EXPECT_FLOAT_EQ(last.offset[0], 1.0f);
    EXPECT_FLOAT_EQ(last.r.pixel_shift, 640.0f);
    always_left_place(&st, list.get(), &hud_group_table, 0, false);
    // The deferred draws share texture and box, so their joint box is the panel itself and each is
    // reflected by 0.975 + 0.875 = 1.85.
    EXPECT_NEAR(blocks[AL_DEFER_MAX - 1].offset[0], 1.85f, 1e-5f);
    EXPECT_EQ(st.stats.moved, AL_DEFER_MAX + 1u);

    // A scissored deferred draw is moved at once, its scissor by the pixel shift.
    ASSERT_TRUE(al_apply(&st, list.get(), sc.draw(7, true)).r.deferred);
    AlBlock b;
    // The false argument marks the draw as scissored. A scissor rectangle cannot wait for the
    // placement, so the block is written now, and the returned 640 pixels let the caller shift the
    // scissor along.
    EXPECT_FLOAT_EQ(always_left_defer(&st, list.get(), b.scale, 1, 0, false, 1280, 7), 640.0f);
    EXPECT_FLOAT_EQ(b.offset[0], 1.0f);
    EXPECT_EQ(list->count, 0u);
}

TEST(AlwaysLeftApply, TextureIdentityHash) {
    AlScene sc;
    sc.texture(kAlHud);
    // One enabled unit in local memory: its offset is mixed in once, with no location bit.
    EXPECT_EQ(always_left_texture_hash(sc.st.s.get()), (AL_HASH_SEED ^ kAlHud) * AL_HASH_PRIME);
    // Texture units lie 32 bytes apart, so this is unit 3. Units 1 and 2 were not enabled and add
    // nothing to the hash.
    rsx_dispatch_method(sc.st.s.get(), RSX_TEXTURE + 32 * 3, 0x40);
    rsx_dispatch_method(sc.st.s.get(), RSX_TEXTURE + 32 * 3 + 4, 2); // main memory
    rsx_dispatch_method(sc.st.s.get(), RSX_TEXTURE + 32 * 3 + 0xC, 0x80000000u);
    // Bit 32 marks main memory, so 0x40 goes in as 0x100000040 and cannot be confused with the
    // same offset in local memory.
    EXPECT_EQ(always_left_texture_hash(sc.st.s.get()),
              (((AL_HASH_SEED ^ kAlHud) * AL_HASH_PRIME) ^ (0x40 | 1ull << 32)) * AL_HASH_PRIME);
}

TEST(AlwaysLeftApply, DisplayViewAndWideningTest) {
    AlScene sc;
    const LiveDrawContext* c = sc.c.get();
    EXPECT_TRUE(ld_is_display_view(c, 0, 1280, 720));
    // One row short is enough to fail: both sizes have to match the buffer. The lines below try a
    // surface that is no display buffer and an index of -1.
    EXPECT_FALSE(ld_is_display_view(c, 0, 1280, 719));
    EXPECT_FALSE(ld_is_display_view(c, 1, 2560, 1440));
    EXPECT_FALSE(ld_is_display_view(c, -1, 1280, 720));
    // The fifth argument decides when it is 1 or 0, while -1 leaves the answer to the sampled
    // surfaces. A target that is not a display view gives false even when the scene is sampled.
    EXPECT_TRUE(picture_widen_test(c, 0, sc.sampled, 1, -1, 1280, 720));
    EXPECT_TRUE(picture_widen_test(c, 0, nullptr, 0, 1, 1280, 720));
    EXPECT_FALSE(picture_widen_test(c, 0, nullptr, 0, 0, 1280, 720));
    EXPECT_FALSE(picture_widen_test(c, 1, sc.sampled, 1, -1, 1280, 720));
}

TEST(AlwaysLeftApply, TheRequestReturnsTheOneItReplaced) {
    // The request is process-wide, so it is brought to a known value before the returned old
    // values are checked.
    ld_set_mirrored_picture(false);
    EXPECT_EQ(ld_set_mirrored_picture(true), 0);
    EXPECT_TRUE(ld_mirrored_picture());
    EXPECT_EQ(ld_set_mirrored_picture(true), 1);
    EXPECT_EQ(ld_set_mirrored_picture(false), 1);
    EXPECT_FALSE(ld_mirrored_picture());
}

// ---- the placement ----

struct AlPlaced {
    // Identifies the textures of a draw. Entries can be joined into one panel only if their hashes
    // are equal.
    uint64_t hash;
    AlwaysLeftBox box;
    bool flipped, culling_off;
};

// Fills the list by hand, without always_left_defer, so a case can choose hash, flip and culling
// freely. The blocks are allocated before their addresses are taken, and the vector must stay
// untouched until the placement.
void al_defer_all(HudDeferList* list, const std::vector<AlPlaced>& entries, std::vector<AlBlock>* blocks) {
    blocks->assign(entries.size(), AlBlock{});
    for (uint32_t i = 0; i < entries.size(); i++) {
        list->entries[i] = {entries[i].hash, entries[i].box, entries[i].flipped ? 1 : 0, 0, 0};
        list->culling_off[i] = entries[i].culling_off;
        list->posscale_at[i] = (*blocks)[i].scale;
        list->frame[i] = 1;
    }
    list->count = static_cast<uint32_t>(entries.size());
}

TEST(AlwaysLeftPlace, PiecesOfOnePanelMoveTogether) {
    // a and b lie side by side in one row; low is under b. Alone, a is reflected by 0.9 + 0.8 =
    // 1.7 and b by 1.3. Joined they span -0.9 to -0.6, so both move by 1.5 and keep their
    // distance.
    const AlwaysLeftBox a{-0.9f, -0.8f, 0.8f, 0.9f}, b{-0.7f, -0.6f, 0.8f, 0.9f},
        low{-0.7f, -0.6f, 0.5f, 0.6f};
    const struct {
        const char* name;
        std::vector<AlPlaced> entries;
        // In the last row a is not flipped itself, but b with the same texture is. a has culling
        // off and is mirrored; b has culling on and is moved by 1.3.
        std::vector<float> offsets; // NaN: mirrored
    } cases[] = {
        {"one texture, one row: the joint box reflected",
         {{1, a, false, false}, {1, b, false, false}},
         {1.5f, 1.5f}},
        {"two textures", {{1, a, false, false}, {2, b, false, false}}, {1.7f, 1.3f}},
        {"two rows", {{1, a, false, false}, {1, low, false, false}}, {1.7f, 1.3f}},
        {"flipped with culling off: mirrored, the rest moved",
         {{1, a, true, true}, {1, b, false, false}},
         {NAN, 1.3f}},
        {"culling off takes the flip of its texture",
         {{1, a, false, true}, {1, b, true, false}},
         {NAN, 1.3f}},
    };
    for (const auto& c : cases) {
        AlwaysLeftState st{};
        auto list = std::make_unique<HudDeferList>();
        auto groups = std::make_unique<HudGroupTable>();
        std::vector<AlBlock> blocks;
        al_defer_all(list.get(), c.entries, &blocks);
        always_left_place(&st, list.get(), groups.get(), 0, false);
        for (uint32_t i = 0; i < c.offsets.size(); i++) {
            // NaN is unequal to everything, itself included, so the marker has to be tested with
            // isnan.
            if (std::isnan(c.offsets[i])) {
                EXPECT_EQ(blocks[i].scale[0], -1.0f) << c.name << " entry " << i;
            } else {
                EXPECT_EQ(blocks[i].scale[0], 1.0f) << c.name << " entry " << i;
                EXPECT_NEAR(blocks[i].offset[0], c.offsets[i], 1e-5f) << c.name << " entry " << i;
            }
        }
        EXPECT_EQ(list->count, 0u) << c.name;
    }
}

TEST(AlwaysLeftPlace, GroupsHoldFromAMidFrameSubmissionToTheFrameEnd) {
    const AlwaysLeftBox a{-0.9f, -0.8f, 0.8f, 0.9f}, b{-0.7f, -0.6f, 0.8f, 0.9f};
    AlwaysLeftState st{};
    auto list = std::make_unique<HudDeferList>();
    auto groups = std::make_unique<HudGroupTable>();
    std::vector<AlBlock> first, second, third;
    al_defer_all(list.get(), {{1, a, false, false}}, &first);
    // Reason 3 places the list before the frame is over, so the group made from a stays in the
    // table for the rest of the frame.
    always_left_place(&st, list.get(), groups.get(), 3, false);
    al_defer_all(list.get(), {{1, b, false, false}}, &second);
    // b would move by 1.3 alone but takes the 1.7 already used for its texture. Reason 0 then ends
    // the frame and drops the groups.
    always_left_place(&st, list.get(), groups.get(), 0, false);
    al_defer_all(list.get(), {{1, b, false, false}}, &third);
    always_left_place(&st, list.get(), groups.get(), 0, false);
    EXPECT_NEAR(first[0].offset[0], 1.7f, 1e-5f);
    EXPECT_NEAR(second[0].offset[0], 1.7f, 1e-5f); // the group of the mid-frame submission
    EXPECT_NEAR(third[0].offset[0], 1.3f, 1e-5f);  // a new frame: its own reflection
    // Of the three placements just the one with a nonzero reason counts as early, and it is also
    // counted under that reason.
    EXPECT_EQ(st.stats.placed_early, 1u);
    EXPECT_EQ(st.stats.placed_by_reason[3], 1u);

    // Sets the frame count to the reporting interval directly, so that the next call prints its
    // lines without 600 frames being run.
    st.stats.frames = AL_STATS_EVERY;
    testing::internal::CaptureStderr();
    always_left_stats_lines(&st, 900);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "[always-left] 600 frames mirrored: 0 pictures, HUD draws 3 moved / 0 mirrored / 0 kept in place / "
        "0 left as they were, 1 placed before the frame's end (frame 900)\n"
        "[always-left] placed before the frame's end, by flush reason: 3=1\n");
}

// ---- the trace window ----

bool al_exists_never(const char*) {
    return false;
}

TEST(AlwaysLeftTraceGate, Windows) {
    // A value is a first frame with an optional length: "120" is that frame alone, and "120:5"
    // covers 120 to 124. A length of 0, text that is no number and an unset value keep the window
    // closed.
    const struct {
        const char* value;
        uint32_t frame;
        bool open;
    } cases[] = {
        {nullptr, 120, false}, {"120", 119, false},   {"120", 120, true},    {"120", 121, false},
        {"120:5", 124, true},  {"120:5", 125, false}, {"120:0", 120, false}, {"soon", 120, false},
    };
    for (const auto& c : cases) {
        LdTraceWindow w = ld_trace_window_parse(c.value, nullptr);
        EXPECT_EQ(ld_trace_window_open(&w, c.frame, al_exists_never), c.open)
            << (c.value ? c.value : "(unset)") << " at " << c.frame;
    }
    std::filesystem::path gate = test_temp_dir("al_gate") / "gate";
    std::filesystem::create_directories(gate.parent_path());
    // A gate file from an earlier run would open the window at frame 3.
    std::filesystem::remove(gate);
    const std::string path = gate.string();
    // With a gate the window starts at the first frame that finds the file. It appears before
    // frame 4, so a length of 2 covers frames 4 and 5.
    LdTraceWindow w = ld_trace_window_parse("gate:2", path.c_str());
    auto exists = [](const char* p) { return std::filesystem::exists(p); };
    EXPECT_FALSE(ld_trace_window_open(&w, 3, exists));
    std::ofstream(gate).put('1');
    EXPECT_TRUE(ld_trace_window_open(&w, 4, exists));
    EXPECT_TRUE(ld_trace_window_open(&w, 5, exists));
    // Closed although the file still exists: the window remembers its first frame and does not
    // start again.
    EXPECT_FALSE(ld_trace_window_open(&w, 6, exists));
    std::filesystem::remove_all(gate.parent_path());
    // Asking for a gate without giving a path leaves nothing to look for, so the window stays
    // closed.
    LdTraceWindow unset = ld_trace_window_parse("gate", nullptr);
    EXPECT_FALSE(ld_trace_window_open(&unset, 0, al_exists_never));
}

} // namespace
