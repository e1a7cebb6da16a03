// The draw reports for finding rendering faults: effect draws counted for the latency log, the
// geometry and pictures around the world-ready draw, the CSV held back until that draw, one
// pipeline's trace, the units reading the PS1 frame buffer, vertex programs whose vertex textures
// are not bound.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "live_draw/context.h"
#include "live_draw/draw_csv.h"
#include "live_draw/draw_diag.h"
#include "live_draw/draw_identity.h"
#include "live_draw/pso_trace.h"
#include "live_draw/scene_rules.h"
#include "live_draw/unit_reports.h"
#include "live_draw/vertex_textures.h"
#include "live_draw/world_ready_reports.h"
#include "rsx/method_state.h"
#include "tests/live_draw/stream_text.h"
#include "test_support.h"
#include "texture_units.h"

namespace {

// A register file that a test fills by method address. The helpers pack values the way the reports
// unpack them, so the expected lines below can be worked out from the arguments.
struct State {
    std::unique_ptr<RsxRegisterState> s = std::make_unique<RsxRegisterState>();
    void reg(uint32_t method, uint32_t value) { s->regs[method / 4] = value; }
    // Stores the float's bit pattern, not its rounded value: 1.0 becomes 3F800000.
    void regf(uint32_t method, float value) { reg(method, std::bit_cast<uint32_t>(value)); }
    // The format byte goes in at bit 8, and the width goes in the upper half of the size word
    // above the height, so 64 x 64 is 0x00400040. A unit that is not enabled keeps its offset and
    // format.
    void unit(uint32_t u, uint32_t offset, uint32_t format, uint32_t w, uint32_t h, bool main = true,
              bool enabled = true) {
        const uint32_t base = kTextureOffset + kUnitStride * u;
        reg(base, offset);
        reg(base + 4, format << 8 | 2u << 4 | (main ? kInMain : 1));
        reg(base + 0xC, enabled ? kEnabled : 0);
        reg(base + 0x18, w << 16 | h);
    }
    void constant(uint32_t i, float x, float y, float z, float w) {
        const float v[4] = {x, y, z, w};
        for (uint32_t k = 0; k < 4; k++)
            s->vp_constants[i][k] = std::bit_cast<uint32_t>(v[k]);
    }
    // The size goes in the upper half of each word and the origin in the lower half stays 0. Scale
    // and offset are floats, with y in the word after x.
    void viewport(uint32_t w, uint32_t h, float sx, float sy, float ox, float oy) {
        reg(RSX_VIEWPORT_H, w << 16), reg(RSX_VIEWPORT_V, h << 16);
        regf(RSX_VIEWPORT_SCALE, sx), regf(RSX_VIEWPORT_SCALE + 4, sy);
        regf(RSX_VIEWPORT_OFFSET, ox), regf(RSX_VIEWPORT_OFFSET + 4, oy);
    }
};

// A small block texture is DXT1, DXT3 or DXT5 at 64 x 64 on an enabled unit. The linear bit does
// not matter, but the format and both sides of the size do.
TEST(FxCount, SeeThroughDrawsAndTheSmallBlockTexturesAmongThem) {
    struct Case {
        const char* name;
        uint32_t format, w, h;
        bool enabled, small;
    } cases[] = {
        {"DXT1 64 x 64", 0x86, 64, 64, true, true},
        {"DXT3 64 x 64, linear bit", 0x87 | 0x20, 64, 64, true, true},
        {"DXT5 64 x 64", 0x88, 64, 64, true, true},
        {"A8R8G8B8 64 x 64", 0x85, 64, 64, true, false},
        {"DXT1 128 x 64", 0x86, 128, 64, true, false},
        {"DXT1 64 x 32", 0x86, 64, 32, true, false},
        {"DXT1 64 x 64 disabled", 0x86, 64, 64, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        State st;
        st.unit(0, 0x1000, k.format, k.w, k.h, true, k.enabled);
        EXPECT_EQ(ld_fx_small_block_texture(rsx_state_texture(st.s.get(), 0)), k.small);
        LdFxCounts n{};
        // Filled with 9s, so that counts left unwritten by the later take would not pass for real
        // ones.
        uint32_t got[2] = {9, 9};
        EXPECT_FALSE(ld_fx_count_take(&n, got)) << "nothing is counted while off";
        n.on = true;
        // Two draws with the same state: every draw adds to the first count, and only those with a
        // small block texture add to the second.
        ld_fx_count_draw(&n, st.s.get());
        ld_fx_count_draw(&n, st.s.get());
        ASSERT_TRUE(ld_fx_count_take(&n, got));
        EXPECT_EQ(got[0], 2u);
        EXPECT_EQ(got[1], k.small ? 2u : 0u);
        ASSERT_TRUE(ld_fx_count_take(&n, got));
        EXPECT_EQ(got[0] + got[1], 0u) << "taken at the frame end, the counts start again";
    }
}

TEST(WorldReady, TheCsvWaitsForTheWorldReadyDrawOnlyWhenAsked) {
    State st;
    for (bool only : {false, true}) {
        LdDrawCsv csv{};
        std::snprintf(csv.s.path, sizeof csv.s.path, "%s", "unused.csv");
        csv.s.world_ready_only = only;
        // The scene rules are global, so each round sets the flag itself and the last line of the
        // test clears it for the tests that follow.
        ld_scene_rules.world_ready = 0;
        // The gate name is empty, so the null probe is never needed here.
        EXPECT_EQ(ld_draw_csv_wanted(&csv, st.s.get(), 5, nullptr), !only);
        ld_scene_rules.world_ready = 1;
        EXPECT_TRUE(ld_draw_csv_wanted(&csv, st.s.get(), 6, nullptr));
    }
    ld_scene_rules.world_ready = 0;
}

// Three positions: one in view, one out of it, one NaN; identity clip rows, a 320 x 180 viewport.
struct GeomScene : State {
    // Three vertices of four floats. The second has y = 2 with w = 1, so it lies outside the clip
    // range, and the third has a NaN as x.
    std::vector<float> v{0, 0, 0, 1, 1, 2, 3, 1, NAN, 0, 0, 1};
    GeomScene() {
        // The whole reported range is cleared first, so a row that is not set below, such as 115,
        // prints as zeros.
        for (uint32_t i = LD_A010_CONST_FIRST; i <= LD_A010_CONST_LAST; i++)
            constant(i, 0, 0, 0, 0);
        // These rows form the identity, so clip positions equal the vertex positions and the
        // screen range can be worked out by hand.
        constant(108, 1, 0, 0, 0), constant(109, 0, 1, 0, 0), constant(110, 0, 0, 1, 0),
            constant(111, 0, 0, 0, 1);
        constant(467, 0.5f, 0.25f, 0, 2);
        // Screen x is 160 + 160x and y is 90 - 90y. Vertex (0, 0) lands at (160, 90) and (1, 2) at
        // (320, -90), which are the corners in the clip report.
        viewport(320, 180, 160, -90, 160, 90);
        reg(RSX_VERTEX_ARRAY_FORMAT, 16u << 8 | 4u << 4 | 2u); // attribute 0: float4, stride 16
        reg(RSX_VERTEX_ARRAY_OFFSET, 0x2000);
    }
    // The draw points into this scene's registers and vertices, so the scene must outlive it.
    LdGeomDraw draw() {
        return {s.get(), 42, reinterpret_cast<const uint8_t*>(v.data()), 3, 16, 0, 270, 2, 5, 270};
    }
};

TEST(WorldReady, GeometryReportOfTheFirstEightDraws) {
    GeomScene g;
    LdA010Reports r{};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    // Two draws more than are reported, so a limit that is not kept shows up in the counts below.
    for (int i = 0; i < 10; i++)
        ld_a010_geom_report(&r, f, g.draw());
    std::string out = text_of(f);
    EXPECT_EQ(count(out, "[a010-clip] "), LD_A010_GEOM_REPORTS);
    EXPECT_EQ(count(out, "] match="), LD_A010_GEOM_REPORTS);
    // The hash covers all 48 bytes, the NaN included, while the printed position range leaves the
    // NaN vertex out.
    const uint64_t hash = ld_fnv1a(LD_FNV_BASIS, g.v.data(), g.v.size() * sizeof(float));
    char first[256];
    std::snprintf(first, sizeof first,
                  "[a010-geom] match=1 frame=42 fetched=3 expanded=270 cuts=2 pos=[0 0 0 1]-[1 2 3 1] nan=1 "
                  "decoded_hash=%016llx\n",
                  static_cast<unsigned long long>(hash));
    // A match at position 0 means the output starts with this line, not merely that it occurs
    // somewhere.
    EXPECT_EQ(out.rfind(first, 0), 0u) << out.substr(0, 300);
    EXPECT_NE(out.find("] match=8 frame=42"), std::string::npos);
    EXPECT_NE(
        out.find(
            "[a010-geom] base=0x0 base_index=0 idx(loc=0 off=0x0 u32=1 first=5 count=270) "
            "a0(type=2 size=4 stride=16 loc=0 off=0x2000 freq=0) a7(type=0 size=0 stride=0 loc=0 off=0x0 "
            "freq=0)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("[a010-geom] c108=(1 0 0 0) raw=3F800000/00000000/00000000/00000000\n"),
              std::string::npos);
    EXPECT_NE(out.find("[a010-geom] c115=(0 0 0 0) raw=00000000/00000000/00000000/00000000\n"),
              std::string::npos);
    EXPECT_NE(out.find("[a010-geom] c467=(0.5 0.25 0 2)\n"), std::string::npos);
    // Two of three vertices are finite, both have a positive w, and only (0, 0, 0) is within view.
    // The NaN one takes no part in the screen range.
    EXPECT_NE(
        out.find("[a010-clip] frame=42 finite=2/3 front=2 view=1 screen=[160.000 -90.000]-[320.000 90.000] "
                 "w=[1 1] viewport=320x180\n"),
        std::string::npos)
        << out;
}

// The dump callback is a plain function pointer with nothing to carry a log, so the calls are kept
// in static lists. They outlast a test and must be cleared before use.
struct DumpLog {
    static inline std::vector<std::string> paths;
    static inline std::vector<int32_t> surfaces;
    static int64_t dump(LiveDrawContext*, const char* path, int32_t surface) {
        paths.emplace_back(path);
        surfaces.push_back(surface);
        return 1;
    }
};

TEST(WorldReady, EagerDumpsFourSamplesOfTheProbeSurfaces) {
    auto c = std::make_unique<LiveDrawContext>();
    // Of these four only the first and third are written: 0x100000 is not a probe surface, and the
    // last loses its texture below. That gives surfaces=2 and the indices 0 and 2.
    const uint32_t offsets[] = {0xE40000, 0x100000, 0x1800000, 0x2D10000};
    for (uint32_t o : offsets) {
        LiveSurface& s = c->surfaces[c->surface_count++];
        s = {};
        s.offset = o, s.texture = reinterpret_cast<GpuTexture*>(uintptr_t{16});
    }
    c->surfaces[3].texture = nullptr; // a surface without a resource is not written
    std::string root =
        ::testing::TempDir() + "eager_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    LdA010Reports r{};
    // The reports keep the string's pointer, so root has to stay alive and unchanged for the whole
    // test.
    r.root = root.c_str(), r.dump = DumpLog::dump;
    DumpLog::paths.clear(), DumpLog::surfaces.clear();
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    ld_a010_eager_step(&r, f, c.get(), 10, false);
    EXPECT_TRUE(DumpLog::paths.empty()) << "nothing before the world-ready draw";
    // Samples come 32 executed draws apart, starting with the first one seen: 100, 132, 164 and
    // 196. The loop runs to 299, past 228 and 260, to show that a fifth sample is not taken.
    for (uint64_t executed = 100; executed < 300; executed++)
        ld_a010_eager_step(&r, f, c.get(), executed, true);
    std::string out = text_of(f);
    EXPECT_EQ(
        out,
        "[a010-eager-dump] sample=0 groups=100 surfaces=2\n[a010-eager-dump] sample=1 groups=132 surfaces=2\n"
        "[a010-eager-dump] sample=2 groups=164 surfaces=2\n[a010-eager-dump] sample=3 groups=196 "
        "surfaces=2\n");
    // Four samples of two surfaces each. Index 3 is therefore the second surface of sample 1,
    // which the file name below spells out.
    ASSERT_EQ(DumpLog::paths.size(), 8u);
    EXPECT_EQ(DumpLog::surfaces[0], 0);
    EXPECT_EQ(DumpLog::surfaces[1], 2);
    EXPECT_NE(DumpLog::paths[3].find("a010_probe"), std::string::npos);
    EXPECT_NE(DumpLog::paths[3].find("eager_001_group_00000132_surface_02_off_01800000.ppm"),
              std::string::npos)
        << DumpLog::paths[3];
    std::filesystem::remove_all(root);
}

// Guest memory of the trace: attribute 0 at 0x100 (two floats a vertex), unit 0's texture at 0x800.
struct TraceScene : State {
    // Each byte holds the low byte of its own address, so dumped bytes show where they were read.
    // 0x100 and 0x800 both start with 00 01 02.
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x1000);
    // Three vertices of 20 bytes, counting up from A0. Bytes 16 to 19 of the first are B0 to B3,
    // the colour expected at the end of the trace.
    std::vector<uint8_t> inline_vertices = std::vector<uint8_t>(3 * 20);
    // Longer than the 256 bytes the trace prints, so the cut can be seen.
    uint8_t program[300];
    TraceScene() {
        for (size_t i = 0; i < memory.size(); i++)
            memory[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < inline_vertices.size(); i++)
            inline_vertices[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 0; i < sizeof program; i++)
            program[i] = static_cast<uint8_t>(i);
        // Packs to 0x822, the value the raw fmt field of the trace must show.
        reg(RSX_VERTEX_ARRAY_FORMAT, 8u << 8 | 2u << 4 | 2u); // float2, stride 8
        reg(RSX_VERTEX_ARRAY_OFFSET, 0x100);
        unit(0, 0x800, 0x85, 16, 16, false);
        constant(5, 1, 0, 0, 0);
    }
    // Static, so that it can be passed as a function pointer, with the memory coming in through
    // the context. The location argument is ignored: both locations read the same bytes. A range
    // past the end gives null.
    static const uint8_t* resolve(void* context, uint32_t, uint32_t offset, uint32_t length) {
        auto* m = static_cast<std::vector<uint8_t>*>(context);
        return uint64_t{offset} + length <= m->size() ? m->data() + offset : nullptr;
    }
    // Without inline data both the pointer and the byte count are cleared, so the two never
    // disagree.
    LdPsoTraceDraw draw(uint32_t frame, bool with_inline = true) {
        return {s.get(),
                frame,
                with_inline ? inline_vertices.data() : nullptr,
                with_inline ? 60u : 0u,
                20,
                program,
                1,
                0x4000,
                sizeof program,
                resolve,
                &memory};
    }
};

TEST(PsoTrace, ThreeDrawsInFullThenEverySixtiethColour) {
    TraceScene t;
    LdPsoTrace trace{};
    trace.from = 10;
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    // Frame 9 is one before the first traced frame. The check below shows it does not use up one
    // of the full traces.
    ld_pso_trace_draw(&trace, f, t.draw(9));
    EXPECT_EQ(trace.traced, 0u) << "before LD_TRACE_PSO_FROM nothing is traced";
    // Every second draw has no inline data. The full traces cover the first LD_TRACE_FULL draws
    // either way, but only draws with data move the later colour count on.
    for (uint32_t i = 0; i < LD_TRACE_FULL + 120; i++)
        ld_pso_trace_draw(&trace, f, t.draw(10 + i, i % 2 == 0));
    std::string out = text_of(f);
    EXPECT_EQ(count(out, "[pso-trace] inline "), LD_TRACE_FULL);
    // Each full trace lists all 16 attributes, the disabled ones too.
    EXPECT_EQ(count(out, "[pso-vdef] "), LD_TRACE_FULL * 16);
    // Constant 5 is the only one that is not zero, so one line a trace means that zero constants
    // are left out.
    EXPECT_EQ(count(out, "[pso-const] "), LD_TRACE_FULL);
    EXPECT_NE(out.find("[pso-const] 5 3F800000 00000000 00000000 00000000\n"), std::string::npos);
    EXPECT_NE(
        out.find("[pso-trace] inline stride=20 bytes=60: A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3 B4B5"),
        std::string::npos)
        << out.substr(0, 400);
    // Six vertices of 8 bytes: 48 bytes, from 00 to 2F.
    EXPECT_NE(
        out.find(
            "[pso-trace] attr0 type=2 size=2 stride=8 loc=0 off=0x100: 0001020304050607 08090A0B0C0D0E0F "
            "1011121314151617 18191A1B1C1D1E1F 2021222324252627 28292A2B2C2D2E2F\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find("[pso-trace] vdata base_offset=0x0 base_index=0 raw attr0 off=0x00000100 fmt=0x00000822\n"),
        std::string::npos);
    // Attribute 3 has no array, so its constant value is printed instead of memory.
    EXPECT_NE(out.find("[pso-trace] attr3 const=0 0 0 1\n"), std::string::npos);
    EXPECT_NE(out.find("[pso-trace] fp 1:0x4000: 00 01 02"), std::string::npos);
    const size_t fp_at = out.find("[pso-trace] fp ");
    const std::string fp_line = out.substr(fp_at, out.find('\n', fp_at) - fp_at);
    // Each byte takes a space and two hex digits, so the line's length gives the number of bytes
    // printed.
    EXPECT_EQ(fp_line.size(), std::strlen("[pso-trace] fp 1:0x4000:") + 3 * LD_TRACE_FP_BYTES)
        << "256 bytes of the program";
    EXPECT_NE(
        out.find(
            "tex0 fmt=0x85 remap=0x0 wrap=0x0 border=0x00000000 filter=0x0 tex1 remap=0x0 wrap=0x0: 00 01"),
        std::string::npos);
    // Of the 120 later draws, the 60 with inline data give one colour line at their 60th.
    EXPECT_EQ(count(out, "[pso-trace] frame="), 1u) << out.substr(out.size() - 200);
    EXPECT_NE(out.find("col=B0B1B2B3\n"), std::string::npos);
}

TEST(UvDebug, TheFirstFourUnitsAtTheFrameBufferWithTheDrawsState) {
    State st;
    st.unit(0, LD_PS1_VRAM_FROM, 0x85, 1024, 512);
    // The same offset as unit 0 but in local memory, so a match on the offset alone would wrongly
    // report unit 1.
    st.unit(1, LD_PS1_VRAM_FROM, 0x85, 1024, 512, false); // local memory: not the frame buffer
    st.unit(2, LD_PS1_VRAM_FROM + 0x40, 0x85, 1024, 512);
    st.viewport(320, 180, 160, -90, 160, 90);
    // The size is in the upper half and the origin in the lower half, printed as origin+size:
    // 4+320 and 2+180.
    st.reg(RSX_SCISSOR_H, 320u << 16 | 4), st.reg(RSX_SCISSOR_V, 180u << 16 | 2);
    st.reg(RSX_BLEND_ENABLE, 1), st.reg(RSX_COLOR_MASK, 0x01010101);
    float values[2][4] = {{1, 0.5f, 0, 1}, {0.25f, 0, 0, 0}};
    // Each vertex is eight floats, 32 bytes, with the position at byte 0 and the texture
    // coordinate at byte 16. Both numbers are passed in the draw below.
    const float v[] = {10, 20, 0, 1, 0.5f, 0.25f, 0, 1, 30, 40, 0, 1, 1, 1, 0, 1};
    LdUnitReports r{};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    LdUvDraw d{st.s.get(), 3, 320, 180, 2, true, values, reinterpret_cast<const uint8_t*>(v), 2, 32, 0, 16};
    // Six draws offer more units than the limit of LD_UV_UNITS, so the later ones must print
    // nothing.
    for (int i = 0; i < 6; i++)
        ld_uvdbg_report(&r, f, d);
    // By now the limit is used up, so a draw with no fetched coordinate must stay silent too.
    d.texcoord_at = -1;
    ld_uvdbg_report(&r, f, d);
    std::string out = text_of(f);
    EXPECT_EQ(count(out, "[uvdbg] unit="), LD_UV_UNITS);
    EXPECT_EQ(count(out, "[uvdbg] unit=1 "), 0u);
    EXPECT_EQ(
        out.rfind(
            "[uvdbg] unit=0 ps1fb 1024x512 pitch=0 fmt=0x85 base=0x400000 target=3\n"
            "[uvdbg]   vp=(0,0 320x180) scale=(160.00 -90.00) xlate=(160.00 90.00) scissor=(4+320, 2+180) "
            "depth_test=0 zwrite=0 zfunc=0x0 colmask=0x01010101 blend=1 cull=0/0 surf=320x180\n"
            "[uvdbg]   fp_const count=2 mode=b c0=(1.000000 0.500000 0.000000 1.000000) c1=(0.250000 "
            "0.000000 0.000000 0.000000)\n"
            "[uvdbg]   v0 pos(10.0 20.0) tc(0.5000 0.2500)\n[uvdbg]   v1 pos(30.0 40.0) tc(1.0000 1.0000)\n",
            0),
        0u)
        << out;
}

TEST(UvDebug, AnAttributeNotFetchedShowsItsConstant) {
    State st;
    st.unit(0, LD_PS1_VRAM_FROM, 0x85, 64, 64);
    const float v[] = {10, 20, 0, 1};
    LdUnitReports r{};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    // The -1 says that the coordinate was not fetched, so the attribute's constant is shown and
    // marked const. The null constants come with a count of 0 and print as zeros.
    ld_uvdbg_report(
        &r, f, {st.s.get(), 0, 64, 64, 0, false, nullptr, reinterpret_cast<const uint8_t*>(v), 1, 16, 0, -1});
    std::string out = text_of(f);
    EXPECT_NE(out.find("mode=p c0=(0.000000 0.000000 0.000000 0.000000)"), std::string::npos) << out;
    EXPECT_NE(out.find("[uvdbg]   v0 pos(10.0 20.0) tc(const)(0.0000 0.0000)\n"), std::string::npos) << out;
}

TEST(VertexTextureTrace, ProgramsReadingOnlyUnboundUnits) {
    struct Case {
        const char* name;
        // Masks of the units read and the units bound. A draw counts as missing when it reads some
        // unit and none of those is bound: 0x3 with 0x2 shares unit 1 and passes, 0x4 with 0x1
        // shares nothing.
        uint32_t txl, bound;
        bool missing;
    } cases[] = {
        {"no vertex texture read", 0, 0, false}, {"read and bound", 0x1, 0x1, false},
        {"read unbound", 0x2, 0, true},          {"one of two read units bound", 0x3, 0x2, false},
        {"another unit bound", 0x4, 0x1, true},
    };
    State st;
    // Each unit's registers take 32 bytes, so these belong to unit 1 and appear in the line
    // starting with raw u1.
    st.reg(RSX_VERTEX_TEXTURE + 32 + 0, 0x1234), st.reg(RSX_VERTEX_TEXTURE + 32 + 0x18, 0x00400040);
    for (const Case& k : cases) {
        // The count is kept for the whole process, so only its change across one call can be
        // checked.
        const uint64_t before = ld_vertex_texture_stats().missing_txl;
        FILE* f = test_tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ld_vertex_texture_missing(st.s.get(), k.txl, k.bound, 7, 12, f), k.missing) << k.name;
        EXPECT_EQ(ld_vertex_texture_stats().missing_txl - before, k.missing ? 1u : 0u) << k.name;
        std::string out = text_of(f);
        // The count is checked for each case, but the text only while the print limit has not been
        // reached, because a draw past it is counted silently.
        if (ld_vertex_texture_stats().missing_txl > LD_VTEX_TRACE_DRAWS) continue; // capped by earlier runs
        EXPECT_EQ(out.empty(), !k.missing) << k.name;
        // Only this case reads unit 1 and nothing else, the unit whose registers were filled in,
        // so its full text is compared.
        if (k.txl == 0x2) {
            EXPECT_EQ(out,
                      "[vtex] TXL shader has no supported binding txl=0x2 bound=0x0 start=7 instrs=12\n"
                      "[vtex] raw u1 off=00001234 fmt=00000000 wrap=00000000 ctl0=00000000 ctl3=00000000 "
                      "filter=00000000 rect=00400040\n");
        }
    }
}

TEST(VertexTextureTrace, OnlyTheFirst32DrawsPrint) {
    State st;
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    const uint64_t before = ld_vertex_texture_stats().missing_txl;
    // More draws than the print limit, so it is reached even when no earlier draw has been
    // printed.
    for (int i = 0; i < 40; i++)
        ld_vertex_texture_missing(st.s.get(), 1, 0, 0, 1, f);
    std::string out = text_of(f);
    EXPECT_EQ(ld_vertex_texture_stats().missing_txl - before, 40u) << "every one is counted";
    // Earlier tests in the same process may have used part of the limit: after 2 such draws, 30
    // are left. The comparison comes first because the unsigned subtraction would wrap once the
    // limit is passed.
    const uint64_t printed = before >= LD_VTEX_TRACE_DRAWS ? 0 : LD_VTEX_TRACE_DRAWS - before;
    EXPECT_EQ(count(out, "[vtex] TXL "), printed);
}

} // namespace
