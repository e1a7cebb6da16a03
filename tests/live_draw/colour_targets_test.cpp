// Draws into several colour targets at once, fed as RSX methods and drawn on lavapipe: each
// target read back holds the colour its fragment output wrote, a later single-target draw writes
// colour A only, and a draw whose further target cannot be had is dropped.
#include <bit>
#include <cstring>

#include "fetch_helpers.h"
#include "frame_helpers.h"
#include "live_draw/draw_translate.h"
#include "live_draw/surfaces.h"
#include "rsx/fp_decode.h"
#include "rsx/rsx_asm.h"
#include "rsx/vp_decode.h"

namespace {

constexpr uint32_t kTargetSide = 64;
constexpr uint32_t kVertices = 0x1000, kProgram = 0x2000;
constexpr uint32_t kTargets[4] = {0x100000, 0x200000, 0x300000, 0x400000};
constexpr uint32_t kLocal = 1, kMainBit = 0x80000000;
constexpr uint32_t kFloat4Stride16 = 16 << 8 | 4 << 4 | 2;
constexpr uint32_t kQuads = 8, kFourVertices = 3u << 24;
constexpr uint32_t kRegistersR = 0x40; // outputs in r0, r2, r3, r4
constexpr uint32_t kAllChannels = 0x01010101;
// The fragment outputs' registers for targets 0 to 3.
constexpr uint32_t kOutput[4] = {0, 2, 3, 4};
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF,
                   kYellow = 0xFFFF00, kBlack = 0x000000;

const Env kEnv = {{"RSX_OFFSCREEN", "1"}, {"RSX_D3D_DEBUG", "1"}};

void feed_float(uint32_t method, float f) {
    ld_feed_method(method, std::bit_cast<uint32_t>(f));
}

// o[0] = v0 and a full-target quad in clip space.
void load_vertex_program() {
    std::vector<uint32_t> vp = vp_assemble({vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0)});
    ld_feed_method(RSX_TRANSFORM_PROGRAM_LOAD, 0);
    for (uint32_t i = 0; i < vp.size(); i++)
        ld_feed_method(RSX_TRANSFORM_PROGRAM + 4 * i, vp[i]);
    ld_feed_method(RSX_TRANSFORM_PROGRAM_START, 0);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (uint32_t k = 0; k < 4; k++) {
        const float v[4] = {corners[k][0], corners[k][1], 0.5f, 1};
        for (uint32_t j = 0; j < 4; j++)
            guest().bef(kVertices + 16 * k + 4 * j, v[j]);
    }
    ld_feed_method(RSX_VERTEX_ARRAY_FORMAT, kFloat4Stride16);
    ld_feed_method(RSX_VERTEX_ARRAY_OFFSET, kMainBit | kVertices);
}

// A fragment program writing `rgb[j]` (opaque) to output j, for j below `outputs`.
void load_fragment_program(const uint32_t* rgb, uint32_t outputs) {
    std::vector<FpOp> ops;
    for (uint32_t j = 0; j < outputs; j++) {
        FpOp mov = fp_op(FP_MOV, kOutput[j], {fconst()});
        mov.mask = "xyzw";
        for (uint32_t c = 0; c < 3; c++)
            mov.constant[c] = static_cast<float>((rgb[j] >> (16 - 8 * c)) & 0xFF) / 255.0f;
        mov.constant[3] = 1;
        ops.push_back(mov);
    }
    std::vector<uint8_t> fp = fp_assemble(ops);
    std::memcpy(&guest().bytes[kProgram], fp.data(), fp.size());
    ld_feed_method(RSX_SHADER_PROGRAM, kProgram | kLocal);
    ld_feed_method(RSX_SHADER_CONTROL, kRegistersR);
}

// Colour targets at `offsets` (colour A first) as COLOR_TARGET names them, then one quad.
void draw_into(const uint32_t* offsets, uint32_t color_target) {
    ld_feed_method(RSX_SURFACE_FORMAT, kFormatArgb8);
    ld_feed_method(RSX_SURFACE_CLIP_H, kTargetSide << 16);
    ld_feed_method(RSX_SURFACE_CLIP_V, kTargetSide << 16);
    const uint32_t registers[4] = {RSX_SURFACE_COLOR_A, RSX_SURFACE_COLOR_B, RSX_SURFACE_COLOR_C,
                                   RSX_SURFACE_COLOR_D};
    for (uint32_t i = 0; i < 4; i++)
        ld_feed_method(registers[i], offsets[i]);
    ld_feed_method(RSX_SURFACE_TARGET, color_target);
    ld_feed_method(RSX_COLOR_MASK, kAllChannels);
    ld_feed_method(RSX_VIEWPORT_H, kTargetSide << 16);
    ld_feed_method(RSX_VIEWPORT_V, kTargetSide << 16);
    const float half = kTargetSide / 2.0f;
    const float offset[4] = {half, half, 0.5f, 0}, scale[4] = {half, -half, 0.5f, 0};
    for (uint32_t i = 0; i < 4; i++) {
        feed_float(RSX_VIEWPORT_OFFSET + 4 * i, offset[i]);
        feed_float(RSX_VIEWPORT_SCALE + 4 * i, scale[i]);
    }
    ld_feed_method(RSX_BEGIN_END, kQuads);
    ld_feed_method(RSX_DRAW_ARRAYS, kFourVertices);
    ld_feed_method(RSX_BEGIN_END, 0);
}

// Every target cleared to black, the renderer up over the guest memory.
bool bring_up() {
    ISO_CHECK(ld_init(0, 1280, 720, FetchMemory::resolve_ld, &guest()) == 0);
    ISO_CHECK(ld_ctx.debug_on);
    for (uint32_t offset : kTargets)
        clear_surface(offset, 0xFF000000, kTargetSide, kTargetSide);
    load_vertex_program();
    return true;
}

// The centre of the live surface at `offset`, as 0xRRGGBB.
bool centre_of(uint32_t offset, uint32_t* rgb) {
    int32_t i = ld_surface_get(&ld_ctx, 0, offset, kTargetSide, kTargetSide, GPU_FORMAT_RGBA8);
    Picture p;
    ISO_CHECK(i >= 0 && surface_picture(i, &p));
    *rgb = p.at(p.w / 2, p.h / 2);
    return true;
}

void print_message(void*, const char* line) {
    std::fprintf(stderr, "[validation] %s\n", line);
}

// Each target's centre as expected, and the validation layer quiet about the draws.
bool targets_read(const uint32_t (&expect)[4]) {
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t rgb = 0;
        ISO_CHECK(centre_of(kTargets[i], &rgb));
        if (rgb != expect[i]) {
            std::fprintf(stderr, "target %u reads %06X, not %06X\n", i, rgb, expect[i]);
            return false;
        }
    }
    ISO_CHECK(gpu_device_messages(ld_ctx.device, print_message, nullptr) == 0);
    return true;
}

TEST(LdColourTargets, EachTargetTakesItsOutput) {
    struct Row {
        const char* name;
        const char* overlap; // 2: calls recorded for the render thread, 0: made at once
        uint32_t color_target, outputs;
        uint32_t expect[4];
    };
    const Row rows[] = {
        {"two", "2", 0x13, 2, {kRed, kGreen, kBlack, kBlack}},
        {"four", "2", 0x1F, 4, {kRed, kGreen, kBlue, kWhite}},
        {"four, calls made at once", "0", 0x1F, 4, {kRed, kGreen, kBlue, kWhite}},
    };
    const uint32_t colours[4] = {kRed, kGreen, kBlue, kWhite};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Env env = kEnv;
        env.push_back({"RSX_XLAT_OVERLAP", row.overlap});
        RUN_ISOLATED((with(env)), [&] {
            ISO_CHECK(bring_up());
            load_fragment_program(colours, row.outputs);
            uint64_t before = ld_translate_counters().exec;
            draw_into(kTargets, row.color_target);
            ISO_CHECK(ld_translate_counters().exec == before + 1);
            return targets_read(row.expect);
        });
    }
}

TEST(LdColourTargets, ALaterSingleTargetDrawWritesColourAOnly) {
    RUN_ISOLATED((with(kEnv)), [] {
        ISO_CHECK(bring_up());
        const uint32_t colours[4] = {kRed, kGreen, kBlue, kWhite};
        load_fragment_program(colours, 4);
        draw_into(kTargets, 0x1F);
        const uint32_t yellow[1] = {kYellow};
        load_fragment_program(yellow, 1);
        draw_into(kTargets, 1);
        return targets_read({kYellow, kGreen, kBlue, kWhite});
    });
}

// Colour B at colour A's address ends the list at one target, fewer than the pipeline would write.
TEST(LdColourTargets, AFurtherTargetThatCannotBeHadDropsTheDraw) {
    RUN_ISOLATED((with(kEnv)), [] {
        ISO_CHECK(bring_up());
        const uint32_t colours[2] = {kRed, kGreen};
        load_fragment_program(colours, 2);
        const uint32_t same[4] = {kTargets[0], kTargets[0], 0, 0};
        LdTranslateCounters before = ld_translate_counters();
        draw_into(same, 0x13);
        ISO_CHECK(ld_translate_counters().drop_surface == before.drop_surface + 1);
        ISO_CHECK(ld_translate_counters().exec == before.exec);
        return targets_read({kBlack, kBlack, kBlack, kBlack});
    });
}

} // namespace
