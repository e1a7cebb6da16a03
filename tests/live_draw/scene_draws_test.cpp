// The stand-in's scene through the draw translator (translated programs: Linux only, Wine refuses
// them): per-pass timestamps by target and by pipeline, a vertex program that reads a vertex
// texture, bound and not, the vertex and index rings bound once a list or once a draw, and draws
// taking what earlier draws derived against the same draws deriving everything again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "frame_helpers.h"
#include "live_draw/draw_translate.h"
#include "live_draw/frame_end.h"
#include "live_draw/gpu_pass_report.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/state_cache.h"
#include "live_draw/vertex_textures.h"
#include "rsx/rsx_state.h"
#include "rsx/vp_decode.h"
#include "scene_feed.h"
#include "texture_units.h"

namespace {

void scene_frame(bool first) {
    SceneFeed feed;
    title::scene_commands(feed, title::kGcmDisplayBuffers[0], first);
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
}

// Passes of a kind in the table, and the draws made under them.
double draws_under(uint8_t kind, uint32_t* passes) {
    const LdGpuPasses& p = ld_gpu_passes();
    double draws = 0;
    *passes = 0;
    for (uint32_t i = 0; i < p.table_count; i++)
        if (p.table[i].key.kind == kind) draws += p.table[i].draws, ++*passes;
    return draws;
}

constexpr uint32_t kFrames = 3;

// Three frames, then one that is the 600th: the report follows it.
TEST(LdGpuPasses, TheSceneByTargetAndByPipeline) {
    struct Case {
        const char* mode;
        const char* pattern;
        bool per_draw;
    } cases[] = {
        {"1",
         "\\[gpu-pass\\] per-pass timestamps on \\(RSX_GPU_PASSES\\)\n.*"
         "\\[gpu-pass\\] 600 frames, [0-9.]+ ms GPU per frame in [0-9.]+ lists; per frame: binding [0-9]+ "
         "draws.* \\| "
         "0x00000000 1280x720 rgba8 z 0x[0-9A-F]{8}: [0-9.]+ ms.* \\| read from system memory per frame: "
         "vertices "
         "[0-9.]+ MB.*\n\\[gpu-pass\\] draws per target: \\| 0x00000000 1280x720: [0-9.]+ ms \\([0-9]+ "
         "draws\\)\n",
         false},
        {"2",
         "\\[gpu-pass\\] per-pass timestamps on \\(RSX_GPU_PASSES\\), and per draw by pipeline \\(pso key as "
         "in "
         "RSX_DRAW_CSV\\)\n.*\\[gpu-pass\\] 600 frames, .* \\| pso [0-9A-F]{16} on 0x00000000 1280x720: "
         "[0-9.]+ ms "
         "\\([0-9.]+x, [0-9]+ draws\\).*\n\\[gpu-pass\\] draws per target: \\| 0x00000000 1280x720: ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        static bool per_draw;
        per_draw = c.per_draw;
        RUN_ISOLATED_MATCHING(
            (with({{"RSX_GPU_PASSES", c.mode},
                   {"RSX_FRAMES_IN_FLIGHT", "1"},
                   {"RSX_OFFSCREEN", "1"},
                   {"RSX_NO_SHADER_DISK_CACHE", "1"}})),
            c.pattern, [] {
                ISO_CHECK(scene_up());
                for (uint32_t f = 0; f < kFrames; f++)
                    scene_frame(f == 0);
                ISO_CHECK(ld_translate_counters().exec == kFrames * kSceneDraws);
                ld_gpu_passes_collect(&ld_ctx);
                const LdGpuPasses& p = ld_gpu_passes();
                ISO_CHECK(p.on && p.per_draw == per_draw);
                ISO_CHECK(p.lists_folded >= kFrames && p.total_ticks > 0);
                // Each draw counted once, under its pipeline with "2", else under its target.
                uint32_t pipelines = 0, targets = 0;
                const double by_pipeline = draws_under(LD_PASS_PIPELINE, &pipelines);
                const double by_target = draws_under(LD_PASS_TARGET, &targets);
                ISO_CHECK(targets >= 1);
                ISO_CHECK(per_draw ? pipelines >= 2 && by_pipeline == kFrames * kSceneDraws && by_target == 0
                                   : pipelines == 0 && by_target == kFrames * kSceneDraws);
                ld_frame_counter.store(LD_GPU_PASS_REPORT_FRAMES - 1);
                scene_frame(false);
                ISO_CHECK(ld_gpu_passes().table_count == 0); // reported and emptied
                return true;
            });
    }
}

// The scene's vertex program with its colour read from vertex texture unit 0 at v3: its
// MOV o[1], v3 made a TXL.
constexpr uint32_t kColourInstruction = 5, kOpcodeShift = 22, kOpcodeBits = 0x1F;
std::array<uint32_t, std::size(title::kSceneVertexProgram)> txl_program() {
    std::array<uint32_t, std::size(title::kSceneVertexProgram)> p;
    std::copy(std::begin(title::kSceneVertexProgram), std::end(title::kSceneVertexProgram), p.begin());
    uint32_t& d1 = p[4 * kColourInstruction + 1];
    d1 = (d1 & ~(kOpcodeBits << kOpcodeShift)) | VP_VEC_TXL << kOpcodeShift;
    return p;
}
// A 4 x 4 X32 float texture in the main memory mapping, past the stand-in's own data.
constexpr uint32_t kVertexTextureIo = title::kGcmMainOffset + 0x40000;
constexpr uint32_t kVertexTextureEa = title::kGcmMainMemory + 0x40000;
constexpr uint32_t kFormatX32Float = 0x9C, kDimension2d = 2, kSide = 4;
constexpr float kTexel = 0.25f;

void txl_frames(bool bind, uint32_t frames) {
    ld_feed_method(title::SM_TRANSFORM_PROGRAM_LOAD, 0);
    const auto program = txl_program();
    for (uint32_t i = 0; i < program.size(); i++)
        ld_feed_method(title::SM_TRANSFORM_PROGRAM + 4 * i, program[i]);
    ld_feed_method(title::SM_TRANSFORM_PROGRAM_START, 0);
    for (uint32_t i = 0; i < kSide * kSide; i++)
        vm_write32(kVertexTextureEa + 4 * i, std::bit_cast<uint32_t>(kTexel));
    // Offset, format, address, control 0, control 3 (pitch 0: a row), filter, rectangle.
    const uint32_t unit[] = {
        kVertexTextureIo,   kFormatX32Float << 8 | kDimension2d << 4 | kInMain, 0, bind ? kEnabled : 0, 0, 0,
        kSide << 16 | kSide};
    for (uint32_t i = 0; i < std::size(unit); i++)
        ld_feed_method(kVertexTextureOffset + 4 * i, unit[i]);
    SceneFeed feed;
    for (uint32_t f = 0; f < frames; f++) {
        title::scene_commands(feed, title::kGcmDisplayBuffers[0], false);
        ld_flip(0);
        ld_wait_render_idle(ld_ring_write_position());
    }
}

constexpr uint32_t kTxlFrames = 2;

// A program reading a vertex texture no unit holds: every draw counted, the first ones traced.
TEST(LdVertexTexDraws, AProgramReadingAnUnboundUnit) {
    RUN_ISOLATED_MATCHING(
        (with({{"RSX_VTEX_TRACE", "1"},
               {"RSX_OFFSCREEN", "1"},
               {"RSX_NO_SHADER_DISK_CACHE", "1"},
               {"RSX_GPU_PASSES", "0"}})),
        "\\[vtex\\] TXL shader has no supported binding txl=0x1 bound=0x0 start=0 instrs=7\n"
        "\\[vtex\\] raw u0 off=00140000 fmt=00009C22 wrap=00000000 ctl0=00000000 ctl3=00000000 "
        "filter=00000000 "
        "rect=00040004\n.*vtex\\[cached=0 enabled=0 binds=0 uploads=0 refresh=0 unsupported=0 "
        "missingTXL=6\\]",
        [] {
            ISO_CHECK(scene_up());
            txl_frames(false, kTxlFrames);
            const LdVertexTextureStats v = ld_vertex_texture_stats();
            ISO_CHECK(v.missing_txl == kTxlFrames * kSceneDraws && v.uploads == 0 && v.binds == 0);
            ISO_CHECK(ld_translate_counters().exec == kTxlFrames * kSceneDraws);
            return true;
        });
}

// A bound float texture: made and viewed once, bound to every draw after, and what the program
// reads from it is the fighters' colour.
TEST(LdVertexTexDraws, ABoundFloatTexture) {
    RUN_ISOLATED_MATCHING(
        (with({{"RSX_VTEX_TRACE", "1"},
               {"RSX_OFFSCREEN", "1"},
               {"RSX_NO_SHADER_DISK_CACHE", "1"},
               {"RSX_GPU_PASSES", "0"}})),
        "\\[vtex\\] upload unit-data 1:0x00140000 fmt=0x9C 4x4 pitch=0\n.*"
        "vtex\\[cached=1 enabled=6 binds=6 uploads=1 refresh=0 unsupported=0 missingTXL=0\\]",
        [] {
            ISO_CHECK(scene_up());
            txl_frames(true, kTxlFrames);
            const LdVertexTextureStats v = ld_vertex_texture_stats();
            ISO_CHECK(v.uploads == 1 && v.binds == kTxlFrames * kSceneDraws && v.missing_txl == 0);
            ISO_CHECK(ld_translate_counters().exec == kTxlFrames * kSceneDraws);
            ISO_CHECK(ld_translate_bindings().issued[LD_BIND_TABLE_VERTEX] >= 1);
            Picture shot;
            ISO_CHECK(surface_picture(ld_scanout_surface(&ld_ctx, 0), &shot));
            const uint32_t red = shot.at(384, 440) >> 16;
            ISO_CHECK(red >= 63 && red <= 65 && (shot.at(384, 440) & 0xFFFF) == 0);
            return true;
        });
}

// Ring views bind the whole vertex and index rings once a list and give each draw its first
// vertex and index; without them every draw binds both at its own offset. The fighters are drawn
// where they are either way.
TEST(LdRingViews, OnceAListOrOnceADraw) {
    struct Case {
        const char* views;
        bool once_a_list;
    } cases[] = {{"1", true}, {"0", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.views);
        RUN_ISOLATED((with({{"RSX_RING_VIEWS", k.views},
                            {"RSX_OFFSCREEN", "1"},
                            {"RSX_NO_SHADER_DISK_CACHE", "1"},
                            {"RSX_GPU_PASSES", "0"}})),
                     [&] {
                         ISO_CHECK(scene_up());
                         for (uint32_t f = 0; f < kFrames; f++)
                             scene_frame(f == 0);
                         const uint64_t draws = ld_translate_counters().exec;
                         ISO_CHECK(draws == kFrames * kSceneDraws);
                         const LdBindingCache& b = ld_translate_bindings();
                         for (LdBindSlot slot : {LD_BIND_VERTEX_BUFFER, LD_BIND_INDEX_BUFFER})
                             ISO_CHECK(k.once_a_list ? b.issued[slot] == kFrames : b.issued[slot] == draws);
                         Picture shot;
                         ISO_CHECK(surface_picture(ld_scanout_surface(&ld_ctx, 0), &shot));
                         for (uint32_t q = 1; q < std::size(title::kSceneQuads); q++) {
                             const title::SceneQuad& quad = title::kSceneQuads[q];
                             const uint32_t at =
                                 shot.at(static_cast<uint32_t>(quad.left + quad.right) / 2, 440);
                             for (uint32_t shift = 0; shift < 24; shift += 8) {
                                 const int32_t got = (at >> shift) & 0xFF, want = (quad.argb >> shift) & 0xFF;
                                 ISO_CHECK(got - want <= 2 && want - got <= 2);
                             }
                         }
                         return true;
                     });
    }
}

// One fighter more after the scene, with a change before it and the change undone after. What
// each draw issued (the bindings by kind and value, the counters) and the frame's picture must be
// the same whether the draws keep what the draws before them derived or every group of registers
// reads as changed before each draw. The frames in between are the frame boundaries.
struct ReuseStep {
    const char* name;
    void (*change)();
    void (*undo)();
};

constexpr uint32_t kFighterConstantAt = title::kGcmFighterProgram + 16;
constexpr uint32_t kVertexUnit0 = 0x0900, kColourAttribute3 = title::SM_VERTEX_DATA4F + 16 * 3;
constexpr uint32_t kUnitFormat = title::SM_TEXTURE + 4, kCubeBit = 4;

void rewrite(uint32_t method) {
    ld_feed_method(method, ld_rsx_state.regs[method / 4]);
}
void place_constant(float x) {
    ld_feed_method(title::SM_TRANSFORM_CONSTANT_LOAD, title::kPlaceConstant);
    for (float f : {x, 320.0f, 0.0f, 0.0f})
        ld_feed_method(title::SM_TRANSFORM_CONSTANT, std::bit_cast<uint32_t>(f));
}
void colour(uint32_t argb) {
    constexpr uint32_t kShift[4] = {16, 8, 0, 24}; // x, y, z, w: red, green, blue, alpha
    for (uint32_t i = 0; i < 4; i++)
        ld_feed_method(kColourAttribute3 + 4 * i,
                       std::bit_cast<uint32_t>(static_cast<float>((argb >> kShift[i]) & 0xFF) / 255.0f));
}

const ReuseStep kReuseSteps[] = {
    {"nothing written", [] {}, [] {}},
    {"every register of the draw's state rewritten with its value",
     [] {
         const uint32_t methods[] = {RSX_COLOR_MASK, RSX_BLEND_ENABLE,         RSX_DEPTH_FUNC,
                                     kUnitFormat,    title::SM_SHADER_CONTROL, title::SM_SHADER_PROGRAM,
                                     RSX_SCISSOR_H,  kVertexUnit0 + 0xC};
         for (uint32_t m : methods)
             rewrite(m);
     },
     [] {}},
    {"fixed: colour mask", [] { ld_feed_method(RSX_COLOR_MASK, 0x00010000); },
     [] { ld_feed_method(RSX_COLOR_MASK, 0x01010101); }},
    {"textures: unit 0 a cube", [] { ld_feed_method(kUnitFormat, title::kSceneTextureFormat | kCubeBit); },
     [] { ld_feed_method(kUnitFormat, title::kSceneTextureFormat); }},
    {"vertex textures: unit 0 enabled", [] { ld_feed_method(kVertexUnit0 + 0xC, kEnabled); },
     [] { ld_feed_method(kVertexUnit0 + 0xC, 0); }},
    {"programs: shader control", [] { ld_feed_method(title::SM_SHADER_CONTROL, 0); },
     [] { ld_feed_method(title::SM_SHADER_CONTROL, title::kSceneShaderControl); }},
    {"viewport: scissor", [] { ld_feed_method(RSX_SCISSOR_H, 400u << 16 | 100); },
     [] { ld_feed_method(RSX_SCISSOR_H, 0); }},
    {"constants: the fighter's place", [] { place_constant(600.0f); }, [] { place_constant(832.0f); }},
    {"vertex inputs: the colour attribute", [] { colour(0xFF808080); },
     [] { colour(title::kSceneQuads[2].argb); }},
    {"program memory: the fighter's constant stored, no register written",
     [] { vm_write32(kFighterConstantAt, 0x00003F00); }, [] { vm_write32(kFighterConstantAt, 0x00003F80); }},
};

// Around each draw: every binding slot, every counter and the vertex units' statistics.
struct DrawSeen {
    LdBindingCache bindings, bindings_before;
    LdTranslateCounters before, after;
    LdVertexTextureStats vtex_before, vtex_after;
};

void reuse_frame(bool afresh, std::vector<DrawSeen>* seen, Picture* shot) {
    SceneFeed feed;
    title::scene_commands(feed, title::kGcmDisplayBuffers[0], false);
    for (const ReuseStep& step : kReuseSteps) {
        step.change();
        if (afresh)
            for (uint64_t& n : ld_rsx_state.group_changes)
                n++;
        DrawSeen d{{}, ld_translate_bindings(), ld_translate_counters(), {}, ld_vertex_texture_stats(), {}};
        ld_feed_method(title::SM_BEGIN_END, title::kScenePrimitiveQuads);
        ld_feed_method(title::SM_DRAW_ARRAYS, 3u << title::kSceneDrawCountShift | 4);
        ld_feed_method(title::SM_BEGIN_END, 0);
        d.bindings = ld_translate_bindings(), d.after = ld_translate_counters();
        d.vtex_after = ld_vertex_texture_stats();
        seen->push_back(d);
        step.undo();
    }
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
    surface_picture(ld_scanout_surface(&ld_ctx, 0), shot);
}

// What one draw added to the counters and to the calls issued by kind.
std::vector<uint64_t> added(const DrawSeen& d) {
    constexpr size_t kCounters = sizeof(LdTranslateCounters) / sizeof(uint64_t);
    static_assert(kCounters * sizeof(uint64_t) == sizeof(LdTranslateCounters), "counters only");
    uint64_t before[kCounters], after[kCounters];
    std::memcpy(before, &d.before, sizeof before);
    std::memcpy(after, &d.after, sizeof after);
    std::vector<uint64_t> out(kCounters);
    for (size_t i = 0; i < kCounters; i++)
        out[i] = after[i] - before[i];
    out.push_back(d.vtex_after.enabled - d.vtex_before.enabled);
    out.push_back(d.vtex_after.unsupported - d.vtex_before.unsupported);
    for (uint32_t slot = 0; slot < LD_BIND_SLOTS; slot++)
        out.push_back(d.bindings.issued[slot] - d.bindings_before.issued[slot]);
    return out;
}

TEST(LdDrawReuse, KeptResultsDrawAsResultsMadeAgain) {
    RUN_ISOLATED((with({{"RSX_OFFSCREEN", "1"},
                        {"RSX_NO_SHADER_DISK_CACHE", "1"},
                        {"RSX_GPU_PASSES", "0"},
                        {"RSX_FRAMES_IN_FLIGHT", "1"}})),
                 [] {
                     ISO_CHECK(scene_up());
                     scene_frame(true);
                     // The first pass builds the pipelines, so that both compared frames find them.
                     std::vector<DrawSeen> warm, kept, again;
                     Picture warm_shot, kept_shot, again_shot;
                     reuse_frame(false, &warm, &warm_shot);
                     reuse_frame(false, &kept, &kept_shot);
                     reuse_frame(true, &again, &again_shot);
                     ISO_CHECK(kept.size() == std::size(kReuseSteps) && again.size() == kept.size());
                     for (size_t d = 0; d < kept.size(); d++) {
                         const LdBindingCache &k = kept[d].bindings, &a = again[d].bindings;
                         const bool same = !std::memcmp(k.valid, a.valid, sizeof k.valid) &&
                                           !std::memcmp(k.value, a.value, sizeof k.value) &&
                                           added(kept[d]) == added(again[d]) &&
                                           kept[d].after.exec == kept[d].before.exec + 1;
                         if (!same) std::fprintf(stderr, "the draws differ after: %s\n", kReuseSteps[d].name);
                         ISO_CHECK(same);
                     }
                     ISO_CHECK(!kept_shot.rgb.empty() && kept_shot.rgb == again_shot.rgb);
                     return true;
                 });
}

} // namespace
