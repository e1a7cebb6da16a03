// The frame replay on the host's GPU back end: recorded VP draws drawn by their fragment
// programs into the back buffer and into off-screen targets, read back as pixels.
#include <bit>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "display/d3d12_backend.h"
#include "display/d3d12_replay.h"
#include "gpu_readback.h"
#include "bmp_read.h"
#include "display/d3d12_dump.h"
#include "display/rsx_formats.h"
#include "replay_fixture.h"

namespace {


// Draws are recorded through the back end, replayed, and judged by the pixels that come out. In
// the replay tests bring_up prepares the method state and the back end, the tests then change
// target, clip and viewport in that state, quad supplies vertices, and a draw call appends a
// record. d3d12_present_gate replays the records; one test calls d3d12_replay_records itself to
// look at what stays bound afterwards. State has to be set before the clear or draw it is meant
// for, and pixels are read only after the replay. The viewport cases need no back end.
TEST(ReplayViewport, OwnOrWholeTarget) {
    struct Case {
        const char* name;
        uint32_t vp[4];
        D3d12Viewport want;
    };
    // A draw's own viewport is used only if both sides are larger than 1 and it lies wholly inside
    // the target; otherwise the whole target is used. A viewport from x = 1 with width 640 ends at
    // 641 and is rejected. In the last case 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and
    // look as if it fitted, so the sum must not wrap.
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

// One frame with a draw to the back buffer and a clear and a draw to another surface, followed by
// a second frame that must find its pipeline in the cache.
TEST(Replay, VpQuadsOnScreenAndOffScreen) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(bring_up(s.get()));
        D3d12BackendState& b = d3d12_backend;
        // The three channels differ, so a swapped channel order shows up. Read back as a 32-bit
        // word with red in the lowest byte, 0x28, 0x40, 0x60 and alpha 1 become 0xFF604028.
        const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
        d3d12_backend_clear(sky);
        // Clip space -1 to 0 on both axes is x 0 to 639 and y 360 to 719 of the 1280 x 720 back
        // buffer, so (100, 700) is inside the quad while (100, 100) and (1000, 600) are not.
        quad(0, -1, -1, 0, 0, 1, 0, 0);  // red: the lower left quarter
        d3d12_backend_draw_arrays(8, 0, 4);
        // The clear before this draw has added no record, so the draw is record 0. Its rt of 0
        // stands for the back buffer, and vs_idx 0 is the slot its vertex shader took in the
        // cache.
        ISO_CHECK(b.record_count == 1 && b.records[0].rt == 0 && b.records[0].vs_idx == 0);
        // Off screen: a green quad over a blue clear into a 64 x 64 surface.
        s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
        s->viewport_width = 64, s->viewport_height = 64;
        const float blue[4] = {0, 0, 1, 1};
        d3d12_backend_clear(blue);
        // This quad goes to vertices 4 to 7, which leaves the red one in vertices 0 to 3 for the
        // second frame to draw again.
        quad(4, -1, -1, 0, 1, 0, 1, 0);
        d3d12_backend_draw_arrays(8, 4, 4);
        // Unlike the clear of the back buffer, the off-screen clear is a record of its own, placed
        // before the draw so that the replay keeps their order.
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
        // The green quad spans clip x from -1 to 0 and the full height, which is columns 0 to 31
        // of 64. Texel (10, 10) is therefore green and (50, 10) still has the blue of the clear.
        ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 10, 10, &texel));
        ISO_CHECK(texel == 0xFF00FF00u);
        ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 50, 10, &texel));
        ISO_CHECK(texel == 0xFFFF0000u);
        // The next frame compiles nothing.
        uint32_t misses = b.pso.misses;
        // The colour offset still names the off-screen surface here, so this clear and the red
        // quad go there and not to the back buffer. The miss count taken before them must not
        // move, because the pipeline key is the one already built.
        d3d12_backend_clear(sky);
        d3d12_backend_draw_arrays(8, 0, 4);
        s->color_offset[0] = kDisplay;
        d3d12_present_gate();
        ISO_CHECK(b.pso.misses == misses);
        return true;
    });
}

// A fragment program that writes two registers must fill two surfaces in a single draw, with one
// pipeline made for two targets.
TEST(Replay, TwoTargetsFromOneProgram) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(bring_up(s.get()));
        D3d12BackendState& b = d3d12_backend;
        // r0 = the colour, r2 = a constant: targets 0 and 1.
        FpOp colour = fp_op(FP_MOV, 0, {fin(1)});
        colour.mask = "xyzw";
        FpOp second = fp_op(FP_MOV, 2, {fconst()});
        second.mask = "xyzw";
        second.constant[0] = 0, second.constant[1] = 0, second.constant[2] = 1, second.constant[3] = 1;
        std::vector<uint8_t> fp = fp_assemble({colour, second});
        // Overwrites the fragment program at kFp in guest memory. It has to happen before the draw
        // and the replay, which builds the pipeline from these bytes.
        std::memcpy(vm_base + TEST_IO_AREA + kFp, fp.data(), fp.size());
        constexpr uint32_t kSecond = 0x500000;
        s->color_target = RSX_TARGET_AB, s->color_offset[0] = kOffscreen, s->color_offset[1] = kSecond;
        s->clip_width = 32, s->clip_height = 32, s->viewport_width = 32, s->viewport_height = 32;
        quad(0, -1, -1, 1, 1, 1, 0, 0);
        d3d12_backend_draw_arrays(8, 0, 4);
        // The mrt array starts with the second target, so its entry 0 is the surface of
        // color_offset[1].
        ISO_CHECK(b.record_count == 1 && b.records[0].mrt[0] == kSecond);
        d3d12_present_gate();
        ISO_CHECK(b.pso.count == 1 && b.pso.entries[0].key.nrt == 2);
        uint32_t texel = 0;
        for (uint32_t offset : {kOffscreen, kSecond}) {
            int32_t slot = d3d12_rt_slot_find(offset);
            ISO_CHECK(slot >= 0);
            const D3d12RtSlot& rt = b.rt_slots[slot];
            ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 16, 16, &texel));
            // The first surface gets the red vertex colour and the second the constant (0, 0, 1,
            // 1), which reads as 0xFFFF0000. Different colours show that the two outputs are not
            // swapped and that one is not copied to both.
            ISO_CHECK(texel == (offset == kOffscreen ? 0xFF0000FFu : 0xFFFF0000u));
        }
        return true;
    });
}

// Dumps two of five presented frames to BMP files, then writes an off-screen target through the
// same file format by calling the dump function directly.
TEST(Replay, DumpedFramesAndTargets) {
    // The process id keeps test processes that run at the same time out of each other's files. The
    // environment entry points into this string, so it has to outlive the isolated run; the
    // directory is removed only after that run.
    std::string dir = testing::TempDir() + "qvra_dump_" + std::to_string(getpid());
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
                         s->color_offset[0] = kDisplay;
                         d3d12_backend_clear(sky);
                         quad(0, -1, -1, 0, 0, 1, 0, 0);
                         d3d12_backend_draw_arrays(8, 0, 4);
                         // Only the clip is made smaller. A viewport that reaches past 64 x 64
                         // falls back to the whole target, as the viewport cases show, so the
                         // green quad still covers the left half.
                         s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
                         quad(4, -1, -1, 0, 1, 0, 1, 0);
                         d3d12_backend_draw_arrays(8, 4, 4);
                         // The clip goes back to full size because the next round starts by
                         // clearing and drawing the back buffer. The colour offset is put back at
                         // the top of the loop.
                         s->clip_width = 1280, s->clip_height = 720;
                         d3d12_present_gate();
                     }
                     std::string out = testing::internal::GetCapturedStdout();
                     ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") == 2);
                     ISO_CHECK(out.find("[D3D12] dumped " + dir + "/frame_001.bmp (1280x720)\n") != std::string::npos);
                     // The count from PRISMOTE_DUMP runs down to zero, and the presents after that
                     // write no more files.
                     ISO_CHECK(b.dump_count == 0);
                     for (const char* name : {"/frame_000.bmp", "/frame_001.bmp"}) {
                         std::vector<uint8_t> bmp = file(dir + name);
                         // A BMP has 54 bytes of headers and pads its rows to four bytes. A row of
                         // 1280 * 3 = 3840 bytes needs no padding, so the size is exactly 54 +
                         // 2764800. The 64-pixel target has 192-byte rows, also without padding.
                         ISO_CHECK(bmp.size() == 54u + 1280 * 3 * 720);
                         // bmp_pixel gives red in the high byte, the reverse of presented_pixel,
                         // so the same red is 0xFF0000 here and the sky reads 0x284060.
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
    constexpr uint32_t kGreen = 0xFF00FF00, kBlack = 0xFF000000;
    struct Case {
        const char* name;
        // A plain function pointer, so the setups must be lambdas without captures; all they
        // change is the method state they are given or guest memory.
        void (*setup)(RsxMethodState* s);
        bool no_host_pipeline;
        uint32_t requests;  // pipeline requests (prepass and pass) that reach the cache
        uint32_t pixel;     // at (100, 700), in the draw's quarter of the back buffer; 0: any
        bool offscreen;     // drawn into an unseeded target instead
        uint64_t refused;   // guest reads refused (a span past 32 bits is not even tried)
    };
    // A request count of 2 means the draw asked for its own pipeline in both the prepass and the
    // pass; 0 means that its fragment program was unusable and the default was taken without
    // asking the cache.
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
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
            auto s = std::make_unique<RsxMethodState>();
            ISO_CHECK(bring_up(s.get()));
            D3d12BackendState& b = d3d12_backend;
            const float black[4] = {0, 0, 0, 1};
            // Cleared before the setup runs, while the state still points at the back buffer, so
            // the cases that move the colour target do not move the clear as well.
            d3d12_backend_clear(black);
            c.setup(s.get());
            quad(0, -1, -1, 0, 0, 0, 1, 0);  // green: the lower left quarter
            d3d12_backend_draw_arrays(8, 0, 4);
            ISO_CHECK(b.record_count == 1 && b.records[0].is_vp);
            // Taken away after recording and before the replay, so the draw is recorded as usual
            // and only the replay has to do without this pipeline.
            if (c.no_host_pipeline) b.pso_triangle = nullptr;
            // The baseline is read after the draw was recorded, so the difference counts only the
            // reads refused during the present.
            uint64_t refused = rsx_guest_reads_refused();
            d3d12_present_gate();
            ISO_CHECK(b.vs.vp_ready);
            ISO_CHECK(b.pso.requests == c.requests);
            if (c.offscreen) {
                ISO_CHECK(rsx_guest_reads_refused() == refused + c.refused);
                // The surface is the first off-screen target of a fresh back end, so it sits in
                // slot 0. Having a texture but no upload buffer shows that the target was made
                // without being filled from guest memory.
                const D3d12RtSlot& rt = b.rt_slots[0];
                uint32_t texel = 0;
                ISO_CHECK(rt.texture && !rt.upload);
                // Texel (10, 50) is in the lower left quarter of the 64 x 64 target, where x is
                // below 32 and y is 32 or more.
                ISO_CHECK(read_texel(rt.texture, rt.state, rt.width, rt.height, 4, 10, 50, &texel) && texel == kGreen);
                return true;
            }
            // Garbage microcode may draw any colour, so its expected pixel is 0 and the check is
            // skipped. The pixel outside the quad must be black in any case.
            if (c.pixel) ISO_CHECK(presented_pixel(100, 700) == c.pixel);
            ISO_CHECK(presented_pixel(1000, 100) == kBlack);
            return true;
        });
    }
}

// A frame whose last VP draw went to an off-screen target with a small viewport leaves the back
// buffer bound with a whole viewport: a draw made after the passes covers the whole back buffer.
TEST(Replay, PassesEndOnTheWholeBackBuffer) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(bring_up(s.get()));
        D3d12BackendState& b = d3d12_backend;
        s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
        s->viewport_width = 32, s->viewport_height = 32;
        quad(0, -1, -1, 1, 1, 1, 0, 0);
        d3d12_backend_draw_arrays(8, 0, 4);
        ISO_CHECK(b.record_count == 1 && b.records[0].rt == kOffscreen);
        // This test records the command list by hand and does not go through d3d12_present_gate,
        // so the VP pipeline has to be built before the records are replayed.
        d3d12_vp_pipeline_init();
        ISO_CHECK(b.vs.vp_ready);
        // A command list may be reset only when the GPU has finished with it, so the wait comes
        // first.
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
        // Root signature, pipeline, topology, vertices and constants are all set again, but the
        // render target and viewport are not. Those are what the replay must have left right.
        gpu_set_root_signature(b.list, b.host_root);
        gpu_set_pipeline(b.list, b.pso_triangle);
        gpu_set_topology(b.list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(b.list, b.host_vb, uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES, D3D12_HOST_VERTEX_BYTES);
        gpu_set_root_constants(b.list, 0, identity, 16);
        gpu_draw(b.list, 6, 0);
        gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_PRESENT);
        ISO_CHECK(gpu_list_close(b.list) && gpu_list_execute(b.device, b.list));
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        // Two opposite corners and the centre. With a 32 x 32 viewport left over, the last two
        // points would stay black; with the off-screen target still bound, all three would.
        const uint32_t points[3][2] = {{0, 0}, {1279, 719}, {640, 360}};
        for (const uint32_t* p : points) {
            uint32_t texel = 0;
            ISO_CHECK(read_texel(back, GPU_STATE_PRESENT, 1280, 720, 4, p[0], p[1], &texel));
            ISO_CHECK(texel == 0xFFFF0000u);
        }
        return true;
    });
}

// The VP pass sets the topology once and a pipeline on every draw (the pass's default first).
TEST(Replay, VpPassSetsTheTopologyOnceAndAPipelinePerDraw) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(bring_up(s.get()));
        D3d12BackendState& b = d3d12_backend;
        for (uint32_t q = 0; q < 3; q++) {
            quad(4 * q, -1, -1, 0, 0, 1, 0, 0);
            d3d12_backend_draw_arrays(8, 4 * q, 4);
        }
        ISO_CHECK(b.record_count == 3);
        d3d12_present_gate();
        GpuListCounts n = gpu_list_counts(b.list);
        // Four pipelines are the pass's default and one for each of the three draws. The draws
        // share the same program, so an unchanged pipeline is set again and not skipped.
        ISO_CHECK(n.pipelines == 4 && n.topologies == 1 && n.draws == 3);
        return true;
    });
}

} // namespace
