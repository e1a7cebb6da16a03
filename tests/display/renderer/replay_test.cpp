// The frame replay on the host's GPU back end: recorded VP draws drawn by their fragment
// programs into the back buffer and into off-screen targets, read back as pixels.
#include <bit>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bmp_read.h"
#include "display/renderer/dump.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/renderer.h"
#include "display/renderer/replay.h"
#include "gpu_readback.h"
#include "replay_fixture.h"

namespace {


TEST(ReplayViewport, OwnOrWholeTarget) {
    struct Case {
        const char* name;
        uint32_t vp[4];
        D3d12Viewport want;
    };
    for (const Case& c : {
             Case{"inside", {10, 20, 100, 50}, {10, 20, 100, 50}},
             Case{"width 1", {10, 20, 1, 50}, {0, 0, 640, 360}},
             Case{"height 1", {10, 20, 100, 1}, {0, 0, 640, 360}},
             Case{"exactly the target", {0, 0, 640, 360}, {0, 0, 640, 360}},
             Case{"past by one pixel", {1, 0, 640, 360}, {0, 0, 640, 360}},
             Case{"sums past 32 bits", {0xFFFFFFF0u, 0, 0x20, 360}, {0, 0, 640, 360}},
         }) {
        SCOPED_TRACE(c.name);
        D3d12Viewport v = d3d12_draw_viewport(c.vp, 640, 360);
        EXPECT_EQ(v.x, c.want.x);
        EXPECT_EQ(v.y, c.want.y);
        EXPECT_EQ(v.w, c.want.w);
        EXPECT_EQ(v.h, c.want.h);
    }
}

TEST(Replay, VpQuadsOnScreenAndOffScreen) {
    run_offscreen(bring_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
        d3d12_backend_clear(sky);
        quad(0, -1, -1, 0, 0, 1, 0, 0);  // red: the lower left quarter
        d3d12_backend_draw_arrays(8, 0, 4);
        ISO_CHECK(b.record_count == 1 && b.records[0].rt == 0 && b.records[0].vs_idx == 0);
        // Off screen: a green quad over a blue clear into a 64 x 64 surface.
        s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
        s->viewport_width = 64, s->viewport_height = 64;
        const float blue[4] = {0, 0, 1, 1};
        d3d12_backend_clear(blue);
        quad(4, -1, -1, 0, 1, 0, 1, 0);
        d3d12_backend_draw_arrays(8, 4, 4);
        ISO_CHECK(b.record_count == 3 && b.records[1].is_clear && b.records[2].rt == kOffscreen);
        d3d12_present_gate();
        ISO_CHECK(b.vs.vp_ready && b.pso.count == 1);  // both targets RGBA8: one key
        ISO_CHECK(presented_pixel(100, 700) == 0xFF0000FFu);  // red, y down from the top
        ISO_CHECK(presented_pixel(100, 100) == 0xFF604028u);  // sky
        ISO_CHECK(presented_pixel(1000, 600) == 0xFF604028u);
        int32_t slot = d3d12_rt_slot_find(kOffscreen);
        ISO_CHECK(slot >= 0);
        uint32_t texel = 0;
        const D3d12RtSlot& rt = b.rt_slots[slot];
        ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 10, 10, &texel));
        ISO_CHECK(texel == 0xFF00FF00u);
        ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 50, 10, &texel));
        ISO_CHECK(texel == 0xFFFF0000u);
        // The next frame compiles nothing.
        uint32_t misses = b.pso.misses;
        d3d12_backend_clear(sky);
        d3d12_backend_draw_arrays(8, 0, 4);
        s->color_offset[0] = TEST_DISPLAY;
        d3d12_present_gate();
        ISO_CHECK(b.pso.misses == misses);
        return true;
    });
}

TEST(Replay, TwoTargetsFromOneProgram) {
    run_offscreen(bring_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        // r0 = the colour, r2 = a constant: targets 0 and 1.
        FpOp colour = fp_op(FP_MOV, 0, {fin(1)});
        colour.mask = "xyzw";
        FpOp second = fp_op(FP_MOV, 2, {fconst()});
        second.mask = "xyzw";
        second.constant[0] = 0, second.constant[1] = 0, second.constant[2] = 1, second.constant[3] = 1;
        std::vector<uint8_t> fp = fp_assemble({colour, second});
        std::memcpy(vm_base + TEST_IO_AREA + kFp, fp.data(), fp.size());
        constexpr uint32_t kSecond = 0x500000;
        s->color_target = RSX_TARGET_AB, s->color_offset[0] = kOffscreen, s->color_offset[1] = kSecond;
        s->clip_width = 32, s->clip_height = 32, s->viewport_width = 32, s->viewport_height = 32;
        quad(0, -1, -1, 1, 1, 1, 0, 0);
        d3d12_backend_draw_arrays(8, 0, 4);
        ISO_CHECK(b.record_count == 1 && b.records[0].mrt[0] == kSecond);
        d3d12_present_gate();
        ISO_CHECK(b.pso.count == 1 && b.pso.entries[0].key.nrt == 2);
        uint32_t texel = 0;
        for (uint32_t offset : {kOffscreen, kSecond}) {
            int32_t slot = d3d12_rt_slot_find(offset);
            ISO_CHECK(slot >= 0);
            const D3d12RtSlot& rt = b.rt_slots[slot];
            ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 16, 16, &texel));
            ISO_CHECK(texel == (offset == kOffscreen ? 0xFF0000FFu : 0xFFFF0000u));
        }
        return true;
    });
}

// Strips, fans and merged triangle lists through the array and indexed ops, with culling on:
// the triangles facing front show and the one facing back does not. The strip's odd triangles
// must keep its winding, or they vanish with the back face.
TEST(Replay, PrimitivesCulledByTheirWinding) {
    constexpr uint32_t kPrimTriangles = 5, kPrimStrip = 6, kPrimFan = 7;
    constexpr uint32_t kCullFront = 0x404, kCullBack = 0x405, kFrontCw = 0x900, kFrontCcw = 0x901;
    constexpr uint32_t kAt = 0x40000, kRgba = 0x60000, kIndices = 0x80000;
    struct Point {
        float x, y;
    };
    struct Probe {
        Point at;
        bool ccw;  // inside a triangle wound counter-clockwise (else clockwise), and no other
    };
    struct Call {
        uint32_t first, count;
    };
    struct Shape {
        std::vector<Point> vertices;
        std::vector<Call> calls;
        uint32_t drawn;  // vertices in the frame's one record
        std::vector<Probe> probes;
    };
    // 100 counter-clockwise triangles, one in each cell of a 10 x 10 grid, first at the lower left,
    // drawn by five calls of 60 vertices.
    constexpr uint32_t kGrid = 10;
    constexpr float kCell = 2.0f / kGrid, kInset = 0.1f * kCell, kLeg = 0.8f * kCell;
    Shape grid{{}, {{0, 60}, {60, 60}, {120, 60}, {180, 60}, {240, 60}}, 300, {}};
    for (uint32_t t = 0; t < kGrid * kGrid; t++) {
        float x = -1 + kCell * static_cast<float>(t % kGrid) + kInset, y = -1 + kCell * static_cast<float>(t / kGrid) + kInset;
        grid.vertices.insert(grid.vertices.end(), {{x, y}, {x + kLeg, y}, {x, y + kLeg}});
    }
    const Point first_centre{-1 + kInset + kLeg / 3, -1 + kInset + kLeg / 3};
    grid.probes = {{first_centre, true}, {{first_centre.x + kCell * (kGrid - 1), first_centre.y + kCell * (kGrid - 1)}, true}};
    // Two counter-clockwise triangles making a square, then a clockwise third folded back over its
    // edge and out past it.
    const Shape strip{{{-0.8f, -0.8f}, {-0.2f, -0.8f}, {-0.8f, -0.2f}, {-0.2f, -0.2f}, {0.6f, -0.5f}},
                      {{0, 5}},
                      9,
                      {{{-0.6f, -0.6f}, true}, {{-0.4f, -0.4f}, true}, {{-0.4f / 3, -0.3f}, false}}};
    // Around (0.4, 0.2): two counter-clockwise triangles, then one turning back, clockwise.
    const Shape fan{{{0.4f, 0.2f}, {0.7f, 0.2f}, {0.4f, 0.5f}, {0.1f, 0.2f}, {-0.2f, 0.4f}},
                    {{0, 5}},
                    9,
                    {{{0.5f, 0.3f}, true}, {{0.3f, 0.3f}, true}, {{0.1f, 0.2f + 0.2f / 3}, false}}};
    struct Case {
        const char* name;
        uint32_t prim;
        bool indexed;  // vertices stored backwards, indices 0..n-1 reading them in order
        uint32_t cull_face, front_face;
        const Shape* shape;
    };
    const Case cases[] = {
        {"300 vertices of triangles in five calls, merged", kPrimTriangles, false, kCullBack, kFrontCcw, &grid},
        {"array strip, front counter-clockwise", kPrimStrip, false, kCullBack, kFrontCcw, &strip},
        {"array strip, front clockwise", kPrimStrip, false, kCullBack, kFrontCw, &strip},
        {"indexed strip, front faces culled", kPrimStrip, true, kCullFront, kFrontCcw, &strip},
        {"indexed strip, front counter-clockwise", kPrimStrip, true, kCullBack, kFrontCcw, &strip},
        {"array fan, front counter-clockwise", kPrimFan, false, kCullBack, kFrontCcw, &fan},
        {"indexed fan, front clockwise", kPrimFan, true, kCullBack, kFrontCw, &fan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_offscreen(bring_up, [&](RsxMethodState* s) {
            D3d12BackendState& b = d3d12_backend;
            s->vertex_arrays[0].offset = 0x80000000 | kAt, s->vertex_arrays[3].offset = 0x80000000 | kRgba;
            s->index_array_address = kIndices, s->index_array_dma = 0x11;  // 16-bit, main memory
            s->cull_face_enable = 1, s->cull_face = c.cull_face, s->front_face = c.front_face;
            const Shape& shape = *c.shape;
            const auto n = static_cast<uint32_t>(shape.vertices.size());
            for (uint32_t i = 0; i < n; i++) {
                uint32_t slot = c.indexed ? n - 1 - i : i;
                const Point& p = shape.vertices[i];
                put_floats(kAt + 16 * slot, {p.x, p.y, 0.5f, 1});
                put_floats(kRgba + 16 * slot, {0, 1, 0, 1});
                uint16_t index = __builtin_bswap16(static_cast<uint16_t>(slot));
                std::memcpy(vm_base + TEST_IO_AREA + kIndices + 2 * i, &index, 2);
            }
            const float black[4] = {0, 0, 0, 1};
            d3d12_backend_clear(black);
            for (const Call& call : shape.calls) {
                if (c.indexed)
                    d3d12_backend_draw_indexed(c.prim, call.first, call.count);
                else
                    d3d12_backend_draw_arrays(c.prim, call.first, call.count);
            }
            ISO_CHECK(b.record_count == 1 && b.records[0].cnt == shape.drawn);
            d3d12_present_gate();
            bool ccw_shows = (c.front_face == kFrontCcw) == (c.cull_face == kCullBack), ok = true;
            for (const Probe& p : shape.probes) {
                auto x = static_cast<uint32_t>((p.at.x + 1) * 640), y = static_cast<uint32_t>((1 - p.at.y) * 360);
                uint32_t got = presented_pixel(x, y), want = p.ccw == ccw_shows ? kGreen : kBlack;
                if (got != want) std::fprintf(stderr, "at (%u, %u): %08X, not %08X\n", x, y, got, want), ok = false;
            }
            return ok;
        });
    }
}

// Translucent quads side by side over one clear, each with its own blend state or colour
// mask: every pixel is the blend worked out by hand.
TEST(Replay, BlendKeysAndColourMask) {
    constexpr uint32_t kSrcAlpha = 0x0302, kInvSrcAlpha = 0x0303, kOne = 0x0001, kZero = 0;
    constexpr uint32_t kAdd = 0x8006, kMin = 0x8007, kMax = 0x8008, kSubtract = 0x800A, kRevSubtract = 0x800B;
    constexpr uint32_t kAll = 0x01010101, kRedAlpha = 0x01010000, kNoGreen = 0x01010001;
    auto both = [](uint32_t v) { return v << 16 | v; };
    // Clear (0x40, 0x80, 0xC0, 0xFF); every quad draws (0xC0, 0x40, 0x20, 0x40).
    static constexpr uint8_t kClear[4] = {0x40, 0x80, 0xC0, 0xFF}, kSource[4] = {0xC0, 0x40, 0x20, 0x40};
    struct Case {
        const char* name;
        uint32_t enable, sfactor, dfactor, equation, mask;
        uint8_t want[4];  // R, G, B, A
    };
    const Case cases[] = {
        // s * 64/255 + d * 191/255
        {"source alpha over", 1, both(kSrcAlpha), both(kInvSrcAlpha), both(kAdd), kAll, {0x60, 0x70, 0x98, 0xCF}},
        {"one plus one, saturating", 1, both(kOne), both(kOne), both(kAdd), kAll, {0xFF, 0xC0, 0xE0, 0xFF}},
        {"minimum", 1, both(kOne), both(kOne), both(kMin), kAll, {0x40, 0x40, 0x20, 0x40}},
        {"maximum", 1, both(kOne), both(kOne), both(kMax), kAll, {0xC0, 0x80, 0xC0, 0xFF}},
        {"source minus destination", 1, both(kOne), both(kOne), both(kSubtract), kAll, {0x80, 0x00, 0x00, 0x00}},
        {"destination minus source", 1, both(kOne), both(kOne), both(kRevSubtract), kAll, {0x00, 0x40, 0xA0, 0xBF}},
        // Colour keeps the destination, alpha takes the source: different factors per half.
        {"colour and alpha factors apart", 1, kOne << 16 | kZero, kZero << 16 | kOne, both(kAdd), kAll,
         {0x40, 0x80, 0xC0, 0x40}},
        {"no blending, red and alpha written", 0, 0, 0, 0, kRedAlpha, {0xC0, 0x80, 0xC0, 0x40}},
        {"source alpha over, green kept", 1, both(kSrcAlpha), both(kInvSrcAlpha), both(kAdd), kNoGreen,
         {0x60, 0x80, 0x98, 0xCF}},
    };
    constexpr auto kCases = static_cast<uint32_t>(std::size(cases));
    run_offscreen(bring_up, [&](RsxMethodState* s) {
        const float clear[4] = {kClear[0] / 255.0f, kClear[1] / 255.0f, kClear[2] / 255.0f, kClear[3] / 255.0f};
        d3d12_backend_clear(clear);
        const float width = 2.0f / kCases;
        for (uint32_t i = 0; i < kCases; i++) {
            const Case& c = cases[i];
            float x = -1 + width * static_cast<float>(i);
            quad(4 * i, x, -1, x + width, 1, kSource[0] / 255.0f, kSource[1] / 255.0f, kSource[2] / 255.0f);
            for (uint32_t v = 4 * i; v < 4 * i + 4; v++)
                put_floats(kColours + 16 * v + 12, {kSource[3] / 255.0f});
            s->blend_enable = c.enable, s->blend_sfactor = c.sfactor, s->blend_dfactor = c.dfactor;
            s->blend_equation = c.equation, s->color_mask = c.mask;
            d3d12_backend_draw_arrays(8, 4 * i, 4);
        }
        ISO_CHECK(d3d12_backend.record_count == kCases);
        d3d12_present_gate();
        bool ok = true;
        for (uint32_t i = 0; i < kCases; i++) {
            const Case& c = cases[i];
            uint32_t got = presented_pixel(1280 * (2 * i + 1) / (2 * kCases), 360);
            for (uint32_t k = 0; k < 4; k++) {
                int channel = static_cast<int>(got >> (8 * k) & 0xFF), want = c.want[k];
                if (channel < want - 1 || channel > want + 1) {
                    std::fprintf(stderr, "%s: %08X (A B G R), channel %u not %02X\n", c.name, got, k, want);
                    ok = false;
                    break;
                }
            }
        }
        return ok;
    });
}

TEST(Replay, DumpedFramesAndTargets) {
    std::string dir = test_temp_dir("qvra_dump").string();
    std::filesystem::create_directories(dir);
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"PRISMOTE_DUMP", "2"}, {"PRISMOTE_DUMP_EVERY", "2"},
                   {"PRISMOTE_DUMP_DIR", dir.c_str()}}),
                 [&] {
                     auto s = std::make_unique<RsxMethodState>();
                     ISO_CHECK(bring_up(s.get()));
                     D3d12BackendState& b = d3d12_backend;
                     const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
                     testing::internal::CaptureStdout();
                     for (int frame = 0; frame < 5; frame++) {
                         s->color_offset[0] = TEST_DISPLAY;
                         d3d12_backend_clear(sky);
                         quad(0, -1, -1, 0, 0, 1, 0, 0);
                         d3d12_backend_draw_arrays(8, 0, 4);
                         s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
                         quad(4, -1, -1, 0, 1, 0, 1, 0);
                         d3d12_backend_draw_arrays(8, 4, 4);
                         s->clip_width = 1280, s->clip_height = 720;
                         d3d12_present_gate();
                     }
                     std::string out = testing::internal::GetCapturedStdout();
                     ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") == 2);
                     ISO_CHECK(out.find("[D3D12] dumped " + dir + "/frame_001.bmp (1280x720)\n") != std::string::npos);
                     ISO_CHECK(b.dump_count == 0);
                     for (const char* name : {"/frame_000.bmp", "/frame_001.bmp"}) {
                         std::vector<uint8_t> bmp = file(dir + name);
                         ISO_CHECK(bmp.size() == 54u + 1280 * 3 * 720);
                         ISO_CHECK(bmp_pixel(bmp, 100, 700) == 0xFF0000u);  // red
                         ISO_CHECK(bmp_pixel(bmp, 100, 100) == 0x284060u);  // sky
                     }
                     int32_t slot = d3d12_rt_slot_find(kOffscreen);
                     ISO_CHECK(slot >= 0);
                     const D3d12RtSlot& rt = b.rt_slots[slot];
                     std::string path = dir + "/target.bmp";
                     d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
                     std::vector<uint8_t> target = file(path);
                     ISO_CHECK(target.size() == 54u + 64 * 3 * 64);
                     ISO_CHECK(bmp_pixel(target, 10, 10) == 0x00FF00u && bmp_pixel(target, 50, 10) == 0u);
                     return true;
                 });
    std::filesystem::remove_all(dir);
}

// VP draws keep being drawn when the pipeline they would ask for is missing or cannot be made: a
// record without a usable fragment program takes the pass's default pipeline, and a machine
// without the host-vertex pipeline still draws its VP records. Surfaces outside guest memory or
// with wild pitches get an unseeded target: nothing is read outside guest memory.
TEST(Replay, VpDrawsWithoutTheirOwnPipelinesOrGuestSurfaces) {
    struct Case {
        const char* name;
        void (*setup)(RsxMethodState* s);
        bool no_host_pipeline;
        uint32_t requests;  // pipeline requests (prepass and pass) that reach the cache
        uint32_t pixel;     // at (100, 700), in the draw's quarter of the back buffer; 0: any
        bool offscreen;     // drawn into an unseeded target instead
        uint64_t refused;   // guest reads refused (a span past 32 bits is not even tried)
    };
    const Case cases[] = {
        {"fragment program 0: the default pipeline", [](RsxMethodState* s) { s->shader_program = 0; }, false, 0, kGreen, false, 0},
        {"no host-vertex pipeline", [](RsxMethodState*) {}, true, 2, kGreen, false, 0},
        {"a fragment program outside guest memory",
         [](RsxMethodState* s) { s->shader_program = 0xFFFFFF00 | kMainLocation; }, false, 0, kGreen, false, 0},
        {"garbage microcode: its own pipeline or the default",
         [](RsxMethodState*) { std::memset(vm_base + TEST_IO_AREA + kFp, 0xFF, 4096); }, false, 2, 0, false, 0},
        {"a surface outside guest memory",
         [](RsxMethodState* s) {
             s->color_offset[0] = 0xFFFFFF00, s->clip_width = 64, s->clip_height = 64;
         },
         false, 2, 0, true, 1},
        {"a surface pitch past any guest memory",
         [](RsxMethodState* s) {
             s->color_offset[0] = kOffscreen, s->color_pitch[0] = 0xFFFFFF00, s->clip_width = 64, s->clip_height = 64;
         },
         false, 2, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_offscreen(bring_up, [&](RsxMethodState* s) {
            D3d12BackendState& b = d3d12_backend;
            const float black[4] = {0, 0, 0, 1};
            d3d12_backend_clear(black);
            c.setup(s);
            quad(0, -1, -1, 0, 0, 0, 1, 0);  // green: the lower left quarter
            d3d12_backend_draw_arrays(8, 0, 4);
            ISO_CHECK(b.record_count == 1 && b.records[0].is_vp);
            if (c.no_host_pipeline) b.pso_triangle = nullptr;
            uint64_t refused = rsx_guest_reads_refused();
            d3d12_present_gate();
            ISO_CHECK(b.vs.vp_ready);
            ISO_CHECK(b.pso.requests == c.requests);
            if (c.offscreen) {
                ISO_CHECK(rsx_guest_reads_refused() == refused + c.refused);
                const D3d12RtSlot& rt = b.rt_slots[0];
                uint32_t texel = 0;
                ISO_CHECK(rt.texture && !rt.upload);
                ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 10, 50, &texel) && texel == kGreen);
                return true;
            }
            if (c.pixel) ISO_CHECK(presented_pixel(100, 700) == c.pixel);
            ISO_CHECK(presented_pixel(1000, 100) == kBlack);
            return true;
        });
    }
}

// A frame whose last VP draw went to an off-screen target with a small viewport leaves the back
// buffer bound with a whole viewport: a draw made after the passes covers the whole back buffer.
TEST(Replay, PassesEndOnTheWholeBackBuffer) {
    run_offscreen(bring_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
        s->viewport_width = 32, s->viewport_height = 32;
        quad(0, -1, -1, 1, 1, 1, 0, 0);
        d3d12_backend_draw_arrays(8, 0, 4);
        ISO_CHECK(b.record_count == 1 && b.records[0].rt == kOffscreen);
        d3d12_vp_pipeline_init();
        ISO_CHECK(b.vs.vp_ready);
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE && gpu_list_reset(b.list, b.frame_index));
        GpuTexture* back = b.back_buffers[b.frame_index];
        const float black[4] = {0, 0, 0, 1};
        gpu_transition(b.list, back, GPU_STATE_PRESENT, GPU_STATE_RENDER_TARGET);
        gpu_set_render_targets(b.list, back, b.depth);
        gpu_clear_rtv(b.list, back, black);
        gpu_clear_dsv(b.list, b.depth, 1.0f, 0);
        d3d12_replay_records(back);
        // A whole-screen blue quad on the host path, drawn into whatever is bound now.
        auto* v = reinterpret_cast<D3d12HostVertex*>(b.host_vertices + uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES);
        const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
        for (uint32_t i = 0; i < 6; i++)
            v[i] = {{corners[i][0], corners[i][1], 0.5f}, {0, 0, 1, 1}, {0, 0}};
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        gpu_set_root_signature(b.list, b.host_root);
        gpu_set_pipeline(b.list, b.pso_triangle);
        gpu_set_topology(b.list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(b.list, b.host_vb, uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES, D3D12_HOST_VERTEX_BYTES);
        gpu_set_root_constants(b.list, 0, identity, 16);
        gpu_draw(b.list, 6, 0);
        gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_PRESENT);
        ISO_CHECK(gpu_list_close(b.list) && gpu_list_execute(b.device, b.list));
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        const uint32_t points[3][2] = {{0, 0}, {1279, 719}, {640, 360}};
        for (const uint32_t* p : points) {
            uint32_t texel = 0;
            ISO_CHECK(read_texel(back, GPU_STATE_PRESENT, 1280, 720, 4, p[0], p[1], &texel));
            ISO_CHECK(texel == 0xFFFF0000u);
        }
        return true;
    });
}

// Each frame and each change of targets starts the new target's area of the shared depth buffer
// clear, inside and outside the area the target before used; draws into the same target keep
// their depth.
// Near quads first, far quads after a switch: a far quad shows only where depth was cleared.
TEST(Replay, TargetSwitchesClearTheDepthTheNewTargetUses) {
    run_offscreen(bring_up, [](RsxMethodState* s) {
        constexpr float kNear = 0.25f, kFar = 0.75f, kFarther = 0.9f;
        auto target = [s](uint32_t offset, uint32_t w, uint32_t h) {
            s->color_offset[0] = offset, s->clip_width = w, s->clip_height = h;
            s->viewport_width = w, s->viewport_height = h;
        };
        const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
        d3d12_backend_clear(sky);
        quad(0, -1, -1, 1, 1, 1, 0, 0, kNear); // red, back buffer
        d3d12_backend_draw_arrays(8, 0, 4);
        target(kOffscreen, 64, 64);
        quad(4, -1, -1, 1, 1, 0, 0, 1, kNear); // blue, off screen
        d3d12_backend_draw_arrays(8, 4, 4);
        target(TEST_DISPLAY, 1280, 720);
        quad(8, -1, -1, 1, 1, 0, 1, 0, kFar); // green over the red
        d3d12_backend_draw_arrays(8, 8, 4);
        target(kOffscreen, 64, 64);
        quad(12, -1, -1, 1, 1, 1, 1, 0, kFar); // yellow over the blue
        d3d12_backend_draw_arrays(8, 12, 4);
        quad(16, -1, -1, 1, 1, 1, 1, 1, kFarther); // white: behind the yellow, same target
        d3d12_backend_draw_arrays(8, 16, 4);
        d3d12_present_gate();
        D3d12BackendState& b = d3d12_backend;
        ISO_CHECK(b.vs.vp_ready);
        const uint32_t screen[][2] = {{0, 0}, {10, 10}, {63, 63}, {64, 64}, {100, 700}, {1279, 719}};
        for (const uint32_t* p : screen)
            ISO_CHECK(presented_pixel(p[0], p[1]) == 0xFF00FF00u);
        int32_t slot = d3d12_rt_slot_find(kOffscreen);
        ISO_CHECK(slot >= 0);
        const D3d12RtSlot& rt = b.rt_slots[slot];
        for (uint32_t xy : {0u, 32u, 63u}) {
            uint32_t texel = 0;
            ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, xy, xy, &texel));
            ISO_CHECK(texel == 0xFF00FFFFu);
        }
        // The next frame starts with the back buffer's area clear: the green left its depth there.
        target(TEST_DISPLAY, 1280, 720);
        quad(20, -1, -1, 1, 1, 1, 1, 1, kFarther);
        d3d12_backend_draw_arrays(8, 20, 4);
        d3d12_present_gate();
        for (const uint32_t* p : screen)
            ISO_CHECK(presented_pixel(p[0], p[1]) == 0xFFFFFFFFu);
        return true;
    });
}

// The VP pass sets the topology once and a pipeline on every draw (the pass's default first).
TEST(Replay, VpPassSetsTheTopologyOnceAndAPipelinePerDraw) {
    run_offscreen(bring_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        for (uint32_t q = 0; q < 3; q++) {
            quad(4 * q, -1, -1, 0, 0, 1, 0, 0);
            d3d12_backend_draw_arrays(8, 4 * q, 4);
        }
        ISO_CHECK(b.record_count == 3);
        d3d12_present_gate();
        GpuListCounts n = gpu_list_counts(b.list);
        ISO_CHECK(n.pipelines == 4 && n.topologies == 1 && n.draws == 3);
        return true;
    });
}

} // namespace
