// Vertex textures: their float formats, the units that count, the guest span and its FNV-1a hash,
// the byte reversal, and on the GPU back end the 63-entry cache at places 1153 + entry and the
// draws of a vertex program that reads a unit, bound and not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>

#include "fetch_helpers.h"
#include "frame_helpers.h"
#include "live_draw/draw_targets.h"
#include "live_draw/draw_translate.h"
#include "live_draw/frame_end.h"
#include "live_draw/state_cache.h"
#include "live_draw/vertex_textures.h"
#include "rsx/vp_decode.h"
#include "scene_feed.h"
#include "texture_units.h"

namespace {

void set_vertex_unit(RsxRegisterState* s, uint32_t u, uint32_t offset, uint32_t format, uint32_t w,
                     uint32_t h, uint32_t pitch = 0, uint32_t dimension = 2) {
    uint32_t base = kVertexTextureOffset + kUnitStride * u;
    rsx_dispatch_method(s, base, offset);
    rsx_dispatch_method(s, base + 4, format << 8 | dimension << 4 | 1);
    rsx_dispatch_method(s, base + 0xC, 0x80000000u);
    rsx_dispatch_method(s, base + 0x10, pitch);
    rsx_dispatch_method(s, base + 0x18, w << 16 | h);
}

RsxVertexTextureInfo vtex(uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch) {
    RsxVertexTextureInfo t{};
    t.enabled = 1, t.offset = offset, t.format = format, t.dimension = 2;
    t.width = w, t.height = h, t.pitch = pitch;
    return t;
}

TEST(LdVertexTex, UnitsFormatsAndSpans) {
    FetchState st;
    set_vertex_unit(st.s.get(), 0, 0x1000, 0x9A, 4, 4);
    set_vertex_unit(st.s.get(), 1, 0x1000, 0x9F, 4, 4);       // no two-channel half format
    set_vertex_unit(st.s.get(), 2, 0x1000, 0x9C, 4, 4, 0, 3); // not 2D
    set_vertex_unit(st.s.get(), 3, 0x1000, 0xBB, 4, 4);       // linear W32Z32Y32X32
    uint64_t unsupported = ld_vertex_texture_stats().unsupported;
    EXPECT_EQ(ld_vertex_texture_units(st.s.get()), 0b1001u);
    EXPECT_EQ(ld_vertex_texture_stats().unsupported, unsupported + 2);

    FetchMemory m;
    for (uint32_t i = 0; i < 32; i++)
        m.bytes[0x1000 + i] = static_cast<uint8_t>(i);
    struct Case {
        const char* name;
        RsxVertexTextureInfo t;
        bool readable;
        uint64_t pitch;
    } cases[] = {
        {"X32 2x2, a row's pitch", vtex(0x1000, 0x9C, 2, 2, 0), true, 8},
        {"a pitch below a row", vtex(0x1000, 0x9C, 2, 2, 4), false, 0},
        {"past 4 GB", vtex(0xFFFFFFF0u, 0x9C, 4, 4, 0), false, 0},
        {"a side of 4097", vtex(0x1000, 0x9C, 4097, 1, 0), false, 0},
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = nullptr;
        uint64_t pitch = 0;
        uint64_t h = ld_vertex_texture_source(c.t, FetchMemory::resolve, &m, &bytes, &pitch);
        EXPECT_EQ(bytes != nullptr, c.readable) << c.name;
        if (!c.readable) {
            EXPECT_EQ(h, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(pitch, c.pitch) << c.name;
        uint64_t want = 0x14650FB0739D0383ull;
        for (uint32_t i = 0; i < 16; i++)
            want = (want ^ i) * 0x100000001B3ull;
        EXPECT_EQ(h, want) << c.name;
    }
    // Each element byte-reversed: half floats two bytes at a time, X32 four.
    uint8_t out[16] = {};
    RsxVertexTextureInfo half = vtex(0x1000, 0x9A, 1, 1, 0);
    ld_vertex_texture_convert(half, &m.bytes[0x1000], 8, out, 16);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[6], 7);
    RsxVertexTextureInfo x32 = vtex(0x1000, 0x9C, 2, 1, 0);
    ld_vertex_texture_convert(x32, &m.bytes[0x1000], 8, out, 16);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[4], 7);
}

// Entry i is viewed at 1153 + i, whichever unit binds it; the 64th distinct texture gets 0.
TEST(LdVertexTex, CacheEntriesAndTheirPlaces) {
    RUN_ISOLATED((with({})), [] {
        guest().bytes.assign(0x200000, 0x3C);
        ISO_CHECK(ld_init(0, 1280, 720, FetchMemory::resolve_ld, &guest()) == 0);
        set_vertex_unit(&ld_rsx_state, 2, 0x1000, 0x9A, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 2) == LD_VERTEX_TEXTURE_VIEW_BASE);
        set_vertex_unit(&ld_rsx_state, 0, 0x2000, 0x9C, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE + 1);
        set_vertex_unit(&ld_rsx_state, 0, 0x1000, 0x9A, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        // Changed bytes are seen once the frame moves on.
        guest().bytes[0x1000] = 0x11;
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        ISO_CHECK(ld_vertex_texture_stats().refreshes == 0);
        ld_frame_counter.fetch_add(1);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        ISO_CHECK(ld_vertex_texture_stats().refreshes == 1);
        for (uint32_t i = 2; i < LD_VERTEX_TEXTURE_ENTRIES; i++) {
            set_vertex_unit(&ld_rsx_state, 1, 0x10000 + 0x100 * i, 0x9C, 2, 2);
            ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 1) == LD_VERTEX_TEXTURE_VIEW_BASE + i);
        }
        set_vertex_unit(&ld_rsx_state, 1, 0x80000, 0x9C, 2, 2);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 1) == 0);
        // The draw's vertex places: units 0 and 2 cached, 1 past the cache, 3 off.
        LdUnitBindings b{};
        ld_bind_vertex_textures(&ld_ctx, &ld_rsx_state, ld_vertex_texture_units(&ld_rsx_state), &b);
        ISO_CHECK(b.vertex_srv[0] == LD_VERTEX_TEXTURE_VIEW_BASE && b.vertex_srv[1] == 0);
        ISO_CHECK(b.vertex_srv[2] == LD_VERTEX_TEXTURE_VIEW_BASE && b.vertex_srv[3] == 0);
        return true;
    });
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

} // namespace
