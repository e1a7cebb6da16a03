// The live-draw renderer brought up off screen on the host's GPU back end (lavapipe on Linux),
// fed RSX methods and flipped; each case runs in a process of its own, whose environment the
// renderer reads once at bring-up.
#include "frame_helpers.h"

#include <cstring>

#include "live_draw/device_loss.h"
#include "live_draw/fatal.h"
#include "live_draw/gpu_time.h"
#include "live_draw/present_pacing.h"
#include "live_draw/surfaces.h"

namespace {

// Checks whole frames from bring-up to what can be seen afterwards: pixels, present and GPU times,
// dumped pictures, ring sizes and, when the device is lost or absent, the exit code and message. A
// typical body calls ld_init, names a display buffer, feeds a clear and flips, then waits for the
// render side to go idle before it looks at files or counters. The global ld_ctx holds the state
// that the checks read. Bodies of isolated runs return true at their end, while the device loss
// tests run in a child that must end itself.
TEST(LdFrame, TheSkyReachesTheBackBuffer) {
    const uint32_t sky = kSky & 0xFFFFFF;
    run_frame_cases({
        {"native", {}, 1280, 720, {{640, 100, sky}, {100, 300, sky}, {640, 450, sky}}},
        {"two frames in flight",
         {{"RSX_FRAMES_IN_FLIGHT", "2"}},
         1280,
         720,
         {{640, 100, sky}, {100, 300, sky}}},
        {"one frame in flight",
         {{"RSX_FRAMES_IN_FLIGHT", "1"}},
         1280,
         720,
         {{640, 100, sky}, {100, 300, sky}}},
        // The same pixels whichever thread records and presents.
        {"overlap 0", {{"RSX_XLAT_OVERLAP", "0"}}, 1280, 720, {{640, 100, sky}, {100, 300, sky}}},
        {"overlap 1", {{"RSX_XLAT_OVERLAP", "1"}}, 1280, 720, {{640, 100, sky}, {100, 300, sky}}},
        {"overlap 2", {{"RSX_XLAT_OVERLAP", "2"}}, 1280, 720, {{640, 100, sky}, {100, 300, sky}}},
    });
}

TEST(LdFrame, TheFrameEndTimesItsPresent) {
    // Run with both overlap settings, because the order of the time stamps must hold whichever
    // thread presents.
    for (const char* overlap : {"0", "2"}) {
        SCOPED_TRACE(overlap);
        RUN_ISOLATED((with({{"RSX_XLAT_OVERLAP", overlap}})), [] {
            Picture back;
            ISO_CHECK(sky_frame(&back));
            const LdPresentTiming& t = ld_present_timing;
            ISO_CHECK(std::strcmp(t.status, "ok") == 0 && t.present_result == 0);
            ISO_CHECK(t.submit_ready > 0 && t.submit_ready <= t.present_entry &&
                      t.present_entry <= t.present_return);
            // The record belongs to a real epoch but has no target, so there is no deadline to
            // wait for before this present.
            ISO_CHECK(t.record.epoch != 0 && t.record.deadline == 0);
            // Once a present has ended ok, its own entry is kept as the start of the next frame's
            // interval.
            ISO_CHECK(t.previous_ok_entry == t.present_entry);
            return true;
        });
    }
}

TEST(LdFrame, FrameGpuTimesAreReadBackOnceDone) {
    RUN_ISOLATED_MATCHING((with({})), "timestamp queries on", [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        ISO_CHECK(ld_gpu_time_on());
        for (int i = 0; i < 3; i++) {
            clear_surface(0, kSky);
            ld_flip(0);
        }
        // The order matters: only when the ring has been worked off does fence_value cover every
        // list of these flips, and only when that fence is reached are their times there to be
        // read.
        ld_wait_render_idle(ld_ring_write_position());
        ISO_CHECK(gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, 10000) == GPU_WAIT_DONE);
        LdGpuFrameTime times[LD_GPU_TIME_SLOTS];
        uint32_t n = ld_gpu_time_poll(&ld_ctx, times, LD_GPU_TIME_SLOTS);
        // Each flip's list, and the read-back's of the first frame's picture.
        ISO_CHECK(n >= 4);
        uint32_t frame_ends = 0;
        for (uint32_t i = 0; i < n; i++) {
            ISO_CHECK(times[i].fence > 0 && times[i].gpu_us >= 0 && times[i].submitted > 0);
            // Strictly rising fences mean the times come oldest first and no list is reported
            // twice.
            ISO_CHECK(i == 0 || times[i].fence > times[i - 1].fence);
            frame_ends += times[i].phase == 2;
        }
        // One for the flip in sky_frame and three for the loop; lists of other phases are left out
        // of this count.
        ISO_CHECK(frame_ends == 4);
        // Read once.
        ISO_CHECK(ld_gpu_time_poll(&ld_ctx, times, LD_GPU_TIME_SLOTS) == 0);
        return true;
    });
    // With the queries off, a poll must still be allowed and return nothing.
    RUN_ISOLATED((with({{"RSX_GPU_TIME", "0"}})), [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        LdGpuFrameTime times[LD_GPU_TIME_SLOTS];
        ISO_CHECK(!ld_gpu_time_on() && ld_gpu_time_poll(&ld_ctx, times, LD_GPU_TIME_SLOTS) == 0);
        return true;
    });
}

TEST(LdFrame, ShotsAtTheInternalResolution) {
    RUN_ISOLATED((with({{"PS3_INTERNAL_RES", "1440"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
        clear_surface(0, kSky);
        const LiveSurface& s = ld_ctx.surfaces[ld_scanout_surface(&ld_ctx, 0)];
        // A 720-line surface at 1440 lines is scaled by 2 both ways: 1280x720 becomes 2560x1440.
        ISO_CHECK(s.host_w == 2560 && s.host_h == 1440);
        std::string path = test_temp_file("ld_shot_1440.ppm");
        // The dump returns the number of pixels written, here 3,686,400.
        ISO_CHECK(ld_texture_dump(&ld_ctx, s.texture, s.format, s.state, s.host_w, s.host_h, path.c_str()) ==
                  2560 * 1440);
        Picture shot;
        ISO_CHECK(read_ppm(path, &shot));
        std::remove(path.c_str());
        ISO_CHECK(shot.w == 2560 && shot.h == 1440);
        // In host pixels, twice the guest's: (1280, 200) is (640, 100) of the 1280x720 picture.
        for (Point p : {Point{1280, 200, 0}, Point{200, 600, 0}, Point{1280, 900, 0}})
            ISO_CHECK(shot.at(p.x, p.y) == (kSky & 0xFFFFFF));
        return true;
    });
}

TEST(LdFrame, FrameDumpsEveryNthFrame) {
    std::string dir = test_temp_file("ld_frame_dumps");
    // Emptied first, because a frame_000001.ppm left by an earlier run would fail the check that
    // it is absent.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RUN_ISOLATED((with({{"LD_FRAME_DUMP", dir.c_str()}, {"LD_FRAME_DUMP_EVERY", "2"}})), [&] {
        // Named before bring-up here, so the display buffer has to outlast ld_init.
        ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        // Four flips are frames 0 to 3; with every second one dumped, 0 and 2 are written and 1 is
        // not.
        for (int i = 0; i < 4; i++) {
            clear_surface(0, kSky);
            ld_flip(0);
        }
        // The dumps are looked for only after the render side has finished the flips that write
        // them.
        ld_wait_render_idle(ld_ring_write_position());
        Picture first;
        ISO_CHECK(read_ppm(dir + "/frame_000000.ppm", &first));
        ISO_CHECK(first.w == 1280 && first.h == 720 && first.at(640, 100) == (kSky & 0xFFFFFF));
        ISO_CHECK(std::filesystem::exists(dir + "/frame_000002.ppm"));
        ISO_CHECK(!std::filesystem::exists(dir + "/frame_000001.ppm"));
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The byte a channel of n / 255 stored as a half dumps as, tone-mapped.
int tone_mapped(int n) {
    double c = n / 255.0;
    // For n = 0x28, or 40, c is 0.157 and c / (1 + c) is 0.136, which gives 34.6 and rounds to 35.
    // A channel of 255 comes out at about half, 128.
    return static_cast<int>(c / (1 + c) * 255 + 0.5);
}

TEST(LdFrame, HalfFloatSurfacesDumpToneMapped) {
    RUN_ISOLATED((with({{"LD_DUMP_ALPHA", "1"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        constexpr uint32_t kFormatRgba16f = 11;
        ld_feed_method(RSX_SURFACE_FORMAT, kFormatRgba16f);
        // The upper half holds the size and the lower half the origin, so this is 64 pixels from
        // 0.
        ld_feed_method(RSX_SURFACE_CLIP_H, 64u << 16);
        ld_feed_method(RSX_SURFACE_CLIP_V, 32u << 16);
        ld_feed_method(RSX_SURFACE_COLOR_A, 0x100000);
        ld_feed_method(RSX_COLOR_CLEAR_VALUE, kSky);
        // Fed last, because the clear works on the format, clip and offset set before it; the
        // surface is looked up only after it.
        ld_feed_method(RSX_CLEAR_SURFACE, kMaskColour);
        int32_t i = ld_surface_find(&ld_ctx, 0, 0x100000);
        ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].format == GPU_FORMAT_RGBA16F);
        std::filesystem::path dir = test_temp_dir("ld_half");
        std::filesystem::create_directories(dir);
        std::string path = (dir / "half.ppm").string();
        ISO_CHECK(ld_surface_dump(&ld_ctx, path.c_str(), i) == 64 * 32);
        // Kept at once, since the next dump replaces it.
        uint64_t hash = ld_last_dump_hash();
        Picture shot;
        ISO_CHECK(read_ppm(path, &shot));
        ISO_CHECK(shot.w == 64 && shot.h == 32);
        // Halves of n / 255 tone-mapped come back within one step; 8-bit dumps only have alpha files.
        uint32_t v = shot.at(10, 10);
        ISO_CHECK(std::abs(static_cast<int>(v >> 16) - tone_mapped(0x28)) <= 1);
        ISO_CHECK(std::abs(static_cast<int>(v >> 8 & 0xFF) - tone_mapped(0x40)) <= 1);
        ISO_CHECK(std::abs(static_cast<int>(v & 0xFF) - tone_mapped(0x60)) <= 1);
        ISO_CHECK(!std::filesystem::exists(path + ".a.pgm"));
        // The hash is of the bytes written, the same with no file to write.
        ISO_CHECK(ld_surface_dump(&ld_ctx, (dir / "none" / "x.ppm").string().c_str(), i) == 64 * 32);
        ISO_CHECK(ld_last_dump_hash() == hash && hash != 0);
        // An index outside the surface table, on either side, is refused with -1 and not looked
        // up.
        ISO_CHECK(ld_surface_dump(&ld_ctx, path.c_str(), -1) == -1);
        ISO_CHECK(ld_surface_dump(&ld_ctx, path.c_str(), LD_MAX_SURFACES) == -1);
        std::filesystem::remove_all(dir);
        return true;
    });
}

TEST(LdFrame, TheWhiteTextureIsOneOpaqueWhiteTexel) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(ld_ctx.white_texture && ld_ctx.staging_views);
        std::filesystem::path dir = test_temp_dir("ld_white");
        std::filesystem::create_directories(dir);
        std::string path = (dir / "white.ppm").string();
        // The state passed is the one the texture is in after bring-up, ready for pixel shaders to
        // read.
        ISO_CHECK(ld_texture_dump(&ld_ctx, ld_ctx.white_texture, GPU_FORMAT_RGBA8, GPU_STATE_PS_RESOURCE, 1,
                                  1, path.c_str()) == 1);
        Picture p;
        ISO_CHECK(read_ppm(path, &p) && p.w == 1 && p.h == 1 && p.at(0, 0) == 0xFFFFFF);
        std::filesystem::remove_all(dir);
        return true;
    });
}

TEST(LdFrame, UploadRingsForEachFrameSet) {
    struct Case {
        const char* frames;
        uint32_t sets;
        uint64_t vertex_bytes, index_bytes;
    };
    constexpr uint64_t kMiB = 1ull << 20;
    // Vertex and index memory is shared out among the sets: one set has 256 and 64 MiB, two have
    // 128 and 32 MiB each, so the totals stay the same.
    for (const Case& k : {Case{"1", 1, 256 * kMiB, 64 * kMiB}, Case{"2", 2, 128 * kMiB, 32 * kMiB}}) {
        SCOPED_TRACE(k.frames);
        RUN_ISOLATED((with({{"RSX_FRAMES_IN_FLIGHT", k.frames}})), [&] {
            ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
            ISO_CHECK(ld_ctx.frames_in_flight == k.sets);
            for (uint32_t s = 0; s < LD_MAX_FRAMES_IN_FLIGHT; s++) {
                const LdFrameSet& set = ld_ctx.frame_sets[s];
                for (uint32_t r = 0; r < LD_RING_COUNT; r++) {
                    const LdUploadRing& ring = set.rings[r];
                    if (s >= k.sets) {
                        // Sets beyond the configured count get no buffers, so code that walks all
                        // of LD_MAX_FRAMES_IN_FLIGHT must expect empty rings.
                        ISO_CHECK(!ring.buffer);
                        continue;
                    }
                    ISO_CHECK(ring.buffer && ring.mapped);
                    ISO_CHECK(ring.size == ld_ring_size(static_cast<LdRing>(r), k.sets));
                    // Mapped for the run: both ends can be written.
                    ring.mapped[0] = 1, ring.mapped[ring.size - 1] = 2;
                }
                if (s < k.sets) {
                    ISO_CHECK(set.rings[LD_RING_VERTEX].size == k.vertex_bytes);
                    ISO_CHECK(set.rings[LD_RING_INDEX].size == k.index_bytes);
                    // The upload and constant rings are not divided: every set in use has the full
                    // size, 0x2100000 being 33 MiB.
                    ISO_CHECK(set.rings[LD_RING_UPLOAD].size == 64 * kMiB);
                    ISO_CHECK(set.rings[LD_RING_FP_CONSTANTS].size == 0x2100000);
                }
            }
            return true;
        });
    }
}

TEST(LdFrame, BringUpTwiceMakesNothingNew) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        GpuDevice* device = ld_ctx.device;
        GpuSwapChain* chain = ld_ctx.swap_chain;
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        // Same pointers, so whatever was kept from the first bring-up stays valid after a second
        // call.
        ISO_CHECK(ld_ctx.device == device && ld_ctx.swap_chain == chain);
        return true;
    });
}

TEST(LdFrame, OffWithoutTheSwitch) {
    RUN_ISOLATED((Env{{"RSX_LIVE_DRAW", "0"}}), [] {
        // Being switched off is not a failure: ld_init still returns 0, and only the null device
        // and the ready flag tell the difference.
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(ld_ctx.device == nullptr && ld_ctx.ready.load() == 0);
        ld_feed_method(RSX_CLEAR_SURFACE, kMaskColour); // dropped: not ready
        ld_flip(0);
        ISO_CHECK(ld_frame_number() == 0);
        return true;
    });
}

TEST(LdFrame, DrawRangesAreBounded) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        // A non-zero value opens the draw and zero closes it; the ranges fed in between are
        // collected into one list.
        ld_feed_method(RSX_BEGIN_END, 5);
        for (uint32_t i = 0; i < 300; i++)
            ld_feed_method(RSX_DRAW_ARRAYS, 0xFF000010);
        ISO_CHECK(ld_draw_lists.arrays_count == LD_DRAW_RANGES);
        // 300 ranges are fed and 256 fit, so 44 are counted as dropped instead of being written
        // past the array.
        ISO_CHECK(ld_draw_lists.dropped == 44);
        // The top byte is the count less one and the low bits are the first vertex: 0xFF000010 is
        // 256 vertices from 16.
        ISO_CHECK(ld_draw_lists.arrays[0].first == 16 && ld_draw_lists.arrays[0].count == 256);
        ld_feed_method(RSX_BEGIN_END, 0);
        // The whole begin and end pair is one draw, however many ranges it held.
        ISO_CHECK(ld_ctx.draws_this_frame == 1);
        // Display buffer ids from 8 change nothing.
        ld_set_display_buffer(8, 0, 0x100, kPitch, 640, 480);
        for (const DisplayBufferSlot& d : ld_ctx.display_buffers)
            ISO_CHECK(d.offset != 0x100);
        // A flip naming a buffer without a surface shows nothing and counts no frame.
        ld_flip(7);
        // Waited for, so that a frame counted late by the render side could not be missed by the
        // check.
        ld_wait_render_idle(ld_ring_write_position());
        ISO_CHECK(ld_frame_number() == 0);
        return true;
    });
}

int64_t g_fake_ms = 0;
int64_t fake_clock() {
    // Each read is 11,000 ms after the last, so a wait timed by this clock sees its limit pass
    // without the test really waiting.
    return g_fake_ms += 11000;
}

void fail_presents(int n) {
    // Reports failures straight to the loss counter, with no real Present made, so the number in a
    // row is exact.
    for (int i = 0; i < n; i++)
        ld_note_gpu_result(&ld_ctx, "Present", 0x887A0001, false);
}

// In a child process with `env`: bring-up, then `body`; the child's exit code and standard error
// are checked. The patterns are one line each: GoogleTest's regular expressions on Windows match
// within a line. The process tests check the lines' order.
void expect_exit_after_bring_up(const Env& env, void (*body)(), int code, const char* pattern) {
    // Set before the child starts, because bring-up in the child reads it. The exit codes tell the
    // outcomes apart: 1 is a failed bring-up, 0 a body that came back, and any other code must
    // come from the renderer ending the process.
    TestEnvScope scope(with(env));
    EXPECT_EXIT(
        {
            test_guest_memory();
            if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) std::_Exit(1);
            body();
            std::_Exit(0);
        },
        testing::ExitedWithCode(code), pattern);
}

TEST(LdFrame, AFenceThatNeverMovesIsALostDevice) {
    expect_exit_after_bring_up(
        {},
        [] {
            // No list signals a value 5 past the last one, so the fence can't get there. The clock
            // is replaced before the wait that reads it. Both codes in the message are zero
            // because no call failed: time alone decides the loss.
            ld_set_loss_clock(fake_clock);
            ld_wait_fence(&ld_ctx, ld_ctx.fence_value + 5, "flush");
        },
        12, "device lost at flush: hr=0x00000000 reason=0x00000000 \\(graphics device error\\)");
}

TEST(LdFrame, SixtyFailuresInARowAreALostDevice) {
    // The limit is checked from both sides: after 59 failures the body returns and the child exits
    // with 0, while 60 in a row end it with 12.
    expect_exit_after_bring_up(
        {}, [] { fail_presents(59); }, 0, "");
    expect_exit_after_bring_up(
        {},
        [] {
            fail_presents(59);
            ld_note_gpu_result(&ld_ctx, "Present", 0, true); // a success starts the count again
            fail_presents(60);
        },
        12, "device lost at Present: hr=0x887A0001 reason=0x887A0001 \\(graphics device error\\)");
}

TEST(LdFrame, ARemovedDeviceEndsWithTwelve) {
    expect_exit_after_bring_up(
        {{"RSX_TEST_DEVICE_REMOVED", "3"}},
        [] {
            ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
            // The device has to be lost during one of these ten flips; if all of them passed, the
            // child would exit with 0 and fail the test.
            for (int i = 0; i < 10; i++) {
                clear_surface(0, kSky);
                ld_flip(0);
            }
        },
        12, "FATAL \\(exit code 12\\): The graphics card stopped working for the game");
}

TEST(LdFrame, NoDeviceIsThirteen) {
    // Doesn't go through expect_exit_after_bring_up, as here ld_init itself must end the process.
    // If it returned, with whatever result, the child would exit with 0 instead of 13.
    TestEnvScope env(with({{"RSX_TEST_NO_D3D12", "1"}}));
    EXPECT_EXIT(
        {
            test_guest_memory();
            ld_init(0, 1280, 720, nullptr, nullptr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(13), "\\[gpu\\] FATAL \\(exit code 13\\): The game needs a graphics card");
}

} // namespace
