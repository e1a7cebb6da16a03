// BMP frame dumps: the file layout, float formats, and the dumps of replayed frames as the
// renderer tests' oracle.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "bmp_read.h"
#include "display/renderer/dump.h"
#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "gpu_readback.h"
#include "rsx/gcm_flip.h"

namespace {

// Checks the BMP encoder on hand-made texels, then the pictures that whole frames leave behind:
// dump files, the frame copy and render targets read back. Apart from the encoder test, each test
// initialises the backend off screen inside RUN_ISOLATED, with environment variables choosing the
// dump behaviour, then clears or fills records and calls d3d12_present_gate once per frame. Init
// has to come first, since everything after it works on the device and lists in d3d12_backend.
// Results are judged by single pixels, by the printed dump lines and by which files exist.
TEST(BmpDump, LayoutAndFormats) {
    struct Case {
        const char* name;
        GpuFormat format;
        std::vector<uint8_t> texels;  // two rows of one texel each, top first
        std::vector<uint8_t> rows;    // the file's rows, bottom first, padded
    };
    // In half floats 0xC000 is -2, 0x3400 is 0.25 and 0x3C00 is 1.
    const uint16_t minus_two = 0xC000, quarter = 0x3400, one = 0x3C00;
    auto halves = [](std::initializer_list<uint16_t> v) {
        std::vector<uint8_t> out;
        // Halves are stored low byte first, the host's order, since the encoder takes renderer
        // texels and not guest ones.
        for (uint16_t h : v)
            out.push_back(h & 0xFF), out.push_back(h >> 8);
        return out;
    };
    auto floats = [](std::initializer_list<float> v) {
        std::vector<uint8_t> out(4 * v.size());
        std::memcpy(out.data(), std::data(v), out.size());
        return out;
    };
    std::vector<uint8_t> h = halves({minus_two, quarter, one, one, 0, 0, 0, 0});
    // Rows come out bottom first as B, G, R plus one padding byte, without alpha: texels 1 2 3 4
    // over 5 6 7 8 give 7 6 5 0, 3 2 1 0. Fractions are cut, not rounded: 0.25 * 255 = 63.75
    // becomes 63 and 0.5 becomes 127.
    for (const Case& c : {
             Case{"RGBA8, one pixel wide", GPU_FORMAT_RGBA8, {1, 2, 3, 4, 5, 6, 7, 8}, {7, 6, 5, 0, 3, 2, 1, 0}},
             Case{"halves: -2 is 255, 0.25 is 63", GPU_FORMAT_RGBA16F, h, {0, 0, 0, 0, 255, 63, 255, 0}},
             Case{"floats capped", GPU_FORMAT_RGBA32F, floats({0.5f, 2.0f, -1.0f, 1, 0, 0, 0, 0}),
                  {0, 0, 0, 0, 255, 255, 127, 0}},
         }) {
        SCOPED_TRACE(c.name);
        uint32_t bytes = gpu_format_bytes(c.format);
        // With a width of one texel, the source pitch is simply the size of a texel.
        std::vector<uint8_t> bmp = d3d12_bmp_encode(c.texels.data(), bytes, 1, 2, c.format);
        // 54 bytes of headers (14 + 40), then two rows whose three colour bytes are padded to
        // four.
        ASSERT_EQ(bmp.size(), 54u + 8);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(le32(bmp, 2), 62u);
        EXPECT_EQ(le32(bmp, 10), 54u);
        EXPECT_EQ(le32(bmp, 14), 40u);
        EXPECT_EQ(le32(bmp, 18), 1u);
        EXPECT_EQ(le32(bmp, 22), 2u);
        EXPECT_EQ(bmp[28], 24);
        EXPECT_EQ(le32(bmp, 34), 8u);
        EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 54, bmp.end()), c.rows);
    }
}

TEST(BmpDump, ClearedFramesAndTargets) {
    std::string dir = test_temp_dir("qvra_clear_dump").string();
    std::filesystem::create_directories(dir);
    // A dump count of 2 against the three frames below: the third must leave neither a line nor a
    // file.
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"PRISMOTE_DUMP", "2"}, {"PRISMOTE_DUMP_DIR", dir.c_str()}}), [&] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        D3d12BackendState& b = d3d12_backend;
        RsxBackendOps& ops = d3d12_backend_ops;
        testing::internal::CaptureStdout();
        for (uint32_t colour : {0xFF284060u, 0xFF102030u, 0xFF000000u}) {
            ops.clear(ops.user_data, 0xF3, colour, 1.0f, 0);
            // Each call closes one frame, so every clear colour ends up in a picture of its own.
            d3d12_present_gate();
        }
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") == 2);
        ISO_CHECK(bmp_pixel(file(dir + "/frame_000.bmp"), 640, 360) == 0x284060u);
        ISO_CHECK(bmp_pixel(file(dir + "/frame_001.bmp"), 0, 719) == 0x102030u);
        ISO_CHECK(!std::ifstream(dir + "/frame_002.bmp"));
        // A render target seeded from guest memory, read back to a file.
        uint32_t texel = __builtin_bswap32(0xFF804020u);
        for (uint32_t i = 0; i < 16 * 16; i++)
            std::memcpy(vm_base + TEST_IO_AREA + 0x10000 + 4 * i, &texel, 4);
        // The seeding below records an upload, so the command list must be open first; it is then
        // closed, executed and waited for, because the dump reads the texture's finished content.
        ISO_CHECK(gpu_list_reset(b.list, b.frame_index));
        d3d12_rt_slot_ensure(0x10000, 16, 16, 8, 0);
        ISO_CHECK(gpu_list_close(b.list) && gpu_list_execute(b.device, b.list));
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        // The first surface asked for in this fresh backend sits in slot 0.
        const D3d12RtSlot& rt = b.rt_slots[0];
        std::string path = dir + "/target.bmp";
        d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
        // The last texel of the 16 x 16 target. The guest word is A, R, G, B, and the file keeps
        // 0x804020 of it.
        ISO_CHECK(bmp_pixel(file(path), 15, 15) == 0x804020u);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The frame copy after two frames cleared red and then green: the second frame's picture, unless
// that frame was dumped (the first one's) or the copy is switched off (none). A dump without a
// folder lands in the working folder under the default name.
TEST(ScreenCopy, HoldsTheLastUndumpedFrame) {
    // These hide the constants of the same names in gpu_readback.h: here they are A, R, G, B clear
    // colours, there read-back words. Red differs between the two orders, while green is
    // 0xFF00FF00 in both.
    constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00;
    constexpr uint32_t kRedTexel = 0xFF0000FF, kGreenTexel = 0xFF00FF00;  // R, G, B, A in memory
    struct Case {
        const char* name;
        TestEnv env;
        bool made;
        uint32_t texel;
        const char* dumped;  // the dump line, or null
    };
    // In the second case the skip of 1 leaves the red frame undumped, so it is copied; the green
    // one is dumped, so the copy stays red.
    const Case cases[] = {
        {"every frame copied", {{"RSX_OFFSCREEN", "1"}}, true, kGreenTexel, nullptr},
        {"a dumped frame is not copied",
         {{"RSX_OFFSCREEN", "1"}, {"PRISMOTE_DUMP", "2"}, {"PRISMOTE_DUMP_SKIP", "1"}},
         true,
         kRedTexel,
         "[D3D12] dumped frame_000.bmp (64x32)\n"},
        {"switched off", {{"RSX_OFFSCREEN", "1"}, {"SCREEN_AS_TEX", "0"}}, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path dir = test_temp_dir("qvra_screen_copy");
        std::filesystem::create_directories(dir);
        RUN_ISOLATED((c.env), [&] {
            std::error_code ec;
            // Without PRISMOTE_DUMP_DIR the file gets a relative name, so the working folder is
            // moved to keep it inside the temporary one.
            std::filesystem::current_path(dir, ec);
            ISO_CHECK(!ec);
            ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
            D3d12BackendState& b = d3d12_backend;
            RsxBackendOps& ops = d3d12_backend_ops;
            testing::internal::CaptureStdout();
            for (uint32_t colour : {kRed, kGreen}) {
                ops.clear(ops.user_data, 0xF3, colour, 1.0f, 0);
                d3d12_present_gate();
            }
            std::string out = testing::internal::GetCapturedStdout();
            ISO_CHECK((b.frame_copy != nullptr) == c.made);
            if (c.dumped) {
                ISO_CHECK(out.find(c.dumped) != std::string::npos);
                // The file number counts dumps, not frames: the second frame, the green one,
                // becomes frame_000.
                ISO_CHECK(bmp_pixel(file("frame_000.bmp"), 63, 31) == 0x00FF00u);
            }
            ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") == (c.dumped ? 1 : 0));
            // With the copy switched off there is no texture to read back.
            if (!c.made) return true;
            uint32_t texel = 0;
            // The state passed must be the one the texture is in, as read_texel transitions from
            // it and back to it.
            ISO_CHECK(read_texel(b.frame_copy, GPU_STATE_PS_RESOURCE, 64, 32, 4, 63, 31, &texel));
            ISO_CHECK(texel == c.texel);
            return true;
        });
        std::filesystem::remove_all(dir);
    }
}

// A clear of an off-screen surface reaches its render target (seeded from guest memory with
// another colour) though no VP pipeline exists: the target read back to a file shows the clear.
TEST(BmpDump, OffscreenClearsReachTheirTargets) {
    std::filesystem::path dir = test_temp_dir("qvra_offscreen_clear");
    std::filesystem::create_directories(dir);
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        // Registering a display buffer elsewhere leaves the surface at 0x10000 off screen.
        ISO_CHECK(cellGcmSetDisplayBuffer(0, 0x100000, 5120, 1280, 720) == GCM_OK);
        D3d12BackendState& b = d3d12_backend;
        RsxBackendOps& ops = d3d12_backend_ops;
        auto s = std::make_unique<RsxMethodState>();
        rsx_method_state_init(s.get());
        constexpr uint32_t kSurface = 0x10000;
        // Seeded with a colour other than the clear's, so a target that was only filled from guest
        // memory cannot pass.
        uint32_t texel = __builtin_bswap32(0xFF804020u);
        for (uint32_t i = 0; i < 32 * 32; i++)
            std::memcpy(vm_base + TEST_IO_AREA + kSurface + 4 * i, &texel, 4);
        // The pitch of 128 is 32 texels of 4 bytes, which matches the tightly packed seed above.
        s->color_target = 1, s->color_offset[0] = kSurface, s->color_pitch[0] = 128;
        s->clip_width = 32, s->clip_height = 32, s->surface_format = 8;
        // The clear takes its surface from this state, so it must be attached before ops.clear.
        b.method_state = s.get();
        ops.clear(ops.user_data, 0xF3, 0xFF4080C0, 1.0f, 0);
        // The clear is only recorded at this point; the present gate replays it.
        ISO_CHECK(b.record_count == 1 && b.records[0].is_clear && b.records[0].rt == kSurface);
        d3d12_present_gate();
        // The list was emptied and still no VP pipeline exists, so the clear did not depend on
        // one.
        ISO_CHECK(!b.vs.vp_ready && b.record_count == 0);
        int32_t slot = d3d12_rt_slot_find(kSurface);
        ISO_CHECK(slot >= 0);
        const D3d12RtSlot& rt = b.rt_slots[slot];
        std::string path = (dir / "cleared.bmp").string();
        d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
        // Opposite corners, so a clear of only part of the surface would show.
        ISO_CHECK(bmp_pixel(file(path), 0, 0) == 0x4080C0u && bmp_pixel(file(path), 31, 31) == 0x4080C0u);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// Which frames the frame dumps take: every frame up to the count (24 for a count below 2), every
// n-th frame, and only frames of enough records, the others not counted towards the skip.
TEST(BmpDump, DumpCountsSkipsAndMinimumDraws) {
    struct Case {
        const char* name;
        TestEnv env;
        std::vector<uint32_t> records;  // per frame
        std::vector<uint32_t> dumped;   // frames
    };
    // In the last case frames 2, 4, 5 and 6 reach the minimum of two records. The skip of 1 uses
    // up frame 2, and the count of 2 then takes 4 and 5.
    const Case cases[] = {
        {"a count of 1 is 24, one a frame", {{"PRISMOTE_DUMP", "1"}}, std::vector<uint32_t>(26, 1),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
        {"3 dumps 10 frames apart", {{"PRISMOTE_DUMP", "3"}, {"PRISMOTE_DUMP_EVERY", "10"}},
         std::vector<uint32_t>(30, 1), {0, 10, 20}},
        {"frames of fewer records than the minimum",
         {{"PRISMOTE_DUMP", "2"}, {"PRISMOTE_DUMP_SKIP", "1"}, {"PRISMOTE_DUMP_MINDRAWS", "2"}},
         {1, 1, 2, 1, 2, 2, 2}, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path dir = test_temp_dir("qvra_dump_counts");
        std::filesystem::create_directories(dir);
        // Holds the variables common to all cases; those of the single case are added by
        // RUN_ISOLATED.
        TestEnvScope offscreen({{"RSX_OFFSCREEN", "1"}, {"PRISMOTE_DUMP_DIR", dir.string().c_str()}});
        RUN_ISOLATED((c.env), [&] {
            ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
            D3d12BackendState& b = d3d12_backend;
            std::vector<uint32_t> dumped;
            for (uint32_t frame = 0; frame < c.records.size(); frame++) {
                for (uint32_t i = 0; i < c.records[frame]; i++) {
                    // Records are written straight into the list, as only their number and
                    // on-screen mark matter here.
                    D3d12DrawRecord& r = b.records[b.record_count++];
                    r = {};
                    r.is_vp = 1;  // an on-screen draw: the frame is shown
                }
                testing::internal::CaptureStdout();
                d3d12_present_gate();
                // Dumps are announced while the gate runs, so the captured text tells which frame
                // was taken.
                if (count_lines_with(testing::internal::GetCapturedStdout(), "[D3D12] dumped ")) dumped.push_back(frame);
            }
            ISO_CHECK(dumped == c.dumped);
            ISO_CHECK(std::filesystem::exists(dir / "frame_000.bmp"));
            return true;
        });
        std::filesystem::remove_all(dir);
    }
}

} // namespace
