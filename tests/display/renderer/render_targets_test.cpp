// Render targets: which surface a record goes to, the guest bytes a slot starts with, and the
// sixteen off-screen slots on the host's GPU back end.
#include <cstring>
#include <memory>
#include <string>

#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "gpu_readback.h"
#include "rsx/gcm_flip.h"

namespace {

// Four surface offsets 0x80000 bytes apart, loaded into colour offsets 0 to 3. They must differ
// from each other so that a resolved offset tells which surface was chosen.
constexpr uint32_t kA = 0x200000, kB = 0x280000, kC = 0x300000, kD = 0x380000;
constexpr uint32_t kArgb8 = 0x08, kHalf4 = 0x0B, kFloat4 = 0x0C, kFloat1 = 0x0D;

// d3d12_rt_resolve returns the offset of the first surface, or 0 for the display or when there is
// no method state. Further targets and pitches are filled even when the first target is the
// display buffer. A clip side outside 16 to 2048 keeps the offset but gives the size 0 x 0.
TEST(RtResolve, TargetsClipsAndDisplayBuffers) {
    gcm_test_fresh();
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, TEST_DISPLAY, 5120, 1280, 720), GCM_OK);
    auto s = std::make_unique<RsxMethodState>();
    rsx_method_state_init(s.get());
    struct Case {
        const char* name;
        bool with_state;
        uint32_t target, off_a, off_b, clip_w, clip_h;
        // The expected results. Pitches are packed by output, not by surface: surface B alone
        // reports its 512 in entry 0.
        uint32_t rt, w, h, mrt[3], pitch[4];
    };
    for (const Case& c : {
             Case{"no method state", false, 1, kA, kB, 640, 360, 0, 0, 0, {}, {}},
             Case{"surface A", true, 1, kA, kB, 640, 360, kA, 640, 360, {}, {256, 0, 0, 0}},
             Case{"surface B alone", true, RSX_TARGET_B, kA, kB, 640, 360, kB, 640, 360, {}, {512, 0, 0, 0}},
             Case{"A and B", true, RSX_TARGET_AB, kA, kB, 64, 64, kA, 64, 64, {kB, 0, 0}, {256, 512, 0, 0}},
             Case{"A to C", true, RSX_TARGET_ABC, kA, kB, 64, 64, kA, 64, 64, {kB, kC, 0}, {256, 512, 768, 0}},
             Case{"A to D", true, RSX_TARGET_ABCD, kA, kB, 64, 64, kA, 64, 64, {kB, kC, kD}, {256, 512, 768, 1024}},
             Case{"display with MRT", true, RSX_TARGET_ABCD, TEST_DISPLAY, kB, 1280, 720, 0, 0, 0, {kB, kC, kD},
                  {256, 512, 768, 1024}},
             Case{"clip 15 wide", true, 1, kA, kB, 15, 360, kA, 0, 0, {}, {256, 0, 0, 0}},
             Case{"clip 2049 high", true, 1, kA, kB, 640, 2049, kA, 0, 0, {}, {256, 0, 0, 0}},
             Case{"clip 16 and 2048", true, 1, kA, kB, 16, 2048, kA, 16, 2048, {}, {256, 0, 0, 0}},
         }) {
        SCOPED_TRACE(c.name);
        s->color_target = c.target;
        s->color_offset[0] = c.off_a, s->color_offset[1] = c.off_b, s->color_offset[2] = kC, s->color_offset[3] = kD;
        s->color_pitch[0] = 256, s->color_pitch[1] = 512, s->color_pitch[2] = 768, s->color_pitch[3] = 1024;
        s->clip_width = c.clip_w, s->clip_height = c.clip_h;
        d3d12_backend.method_state = c.with_state ? s.get() : nullptr;
        // Fill values that no case expects, so an output left unwritten fails the comparison even
        // where 0 is due.
        uint32_t w = 99, h = 99, mrt[3] = {9, 9, 9}, pitch[4] = {9, 9, 9, 9};
        EXPECT_EQ(d3d12_rt_resolve(&w, &h, mrt, pitch), c.rt);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(mrt[i], c.mrt[i]) << i;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pitch[i], c.pitch[i]) << i;
        EXPECT_EQ(d3d12_rt_resolve(nullptr, nullptr, nullptr, nullptr), c.rt);
    }
    // The backend holds a plain pointer to `s`, which is freed when the test returns, so the
    // pointer has to be dropped first.
    d3d12_backend.method_state = nullptr;
}

TEST(RtResolve, DisplayBySizeTakesSingleTargetsOfTheWindowSize) {
    RUN_ISOLATED(({{"RT_DISPLAY_BY_SIZE", ""}}), [] {
        gcm_test_fresh();
        auto s = std::make_unique<RsxMethodState>();
        rsx_method_state_init(s.get());
        d3d12_backend.method_state = s.get();
        // The backend is not initialised in this test, so the window size that the clip is
        // compared with is set by hand.
        d3d12_backend.width = 1280, d3d12_backend.height = 720;
        s->color_offset[0] = kA, s->clip_width = 1280, s->clip_height = 720;
        s->color_target = 1;
        // One target of exactly 1280x720 counts as the display, so kA resolves to 0. Below, a
        // second target or a width of 640 is enough to get kA back.
        ISO_CHECK(d3d12_rt_resolve(nullptr, nullptr, nullptr, nullptr) == 0);
        s->color_target = RSX_TARGET_AB;
        ISO_CHECK(d3d12_rt_resolve(nullptr, nullptr, nullptr, nullptr) == kA);
        s->color_target = 1, s->clip_width = 640;
        ISO_CHECK(d3d12_rt_resolve(nullptr, nullptr, nullptr, nullptr) == kA);
        return true;
    });
}

// Seeding turns big-endian guest texels into host order. ARGB8 moves the alpha byte from front to
// back, 80 10 20 30 becoming 10 20 30 80, while the float formats reverse the bytes inside each
// component, two for a half and four for a float.
TEST(RtSeed, ByteOrderAndGuestPitch) {
    struct Case {
        const char* name;
        GpuFormat format;
        uint32_t width, src_pitch;
        std::vector<uint8_t> guest, host;  // guest rows at src_pitch; host rows of width texels, 2 rows
    };
    // In the last case the guest data ends right after the second row's 4 bytes, 12 in all, so the
    // last row must not be read for its full pitch of 8.
    for (const Case& c : {
             Case{"ARGB8 to RGBA8", GPU_FORMAT_RGBA8, 1, 4, {0x80, 0x10, 0x20, 0x30, 1, 2, 3, 4},
                  {0x10, 0x20, 0x30, 0x80, 2, 3, 4, 1}},
             Case{"halves swapped", GPU_FORMAT_RGBA16F, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                  {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15}},
             Case{"one float reversed", GPU_FORMAT_R32F, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
             Case{"four floats reversed", GPU_FORMAT_RGBA32F, 1, 16,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                   28, 29, 30, 31, 32},
                  {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13, 20, 19, 18, 17, 24, 23, 22, 21, 28, 27, 26,
                   25, 32, 31, 30, 29}},
             Case{"rows a pitch apart", GPU_FORMAT_RGBA8, 1, 8, {0xFF, 1, 2, 3, 9, 9, 9, 9, 0xFF, 4, 5, 6},
                  {1, 2, 3, 0xFF, 4, 5, 6, 0xFF}},
         }) {
        SCOPED_TRACE(c.name);
        // The three spare bytes keep the destination pitch apart from the row size: RGBA8 at width
        // 1 has a row of 4 and a pitch of 7, so row 1 has to start at byte 7.
        uint32_t row = c.width * gpu_format_bytes(c.format), dst_pitch = row + 3;
        std::vector<uint8_t> dst(2 * dst_pitch, 0xEE);
        d3d12_rt_seed_rows(dst.data(), dst_pitch, c.guest.data(), c.src_pitch, c.width, 2, c.format);
        for (uint32_t r = 0; r < 2; r++) {
            EXPECT_EQ(std::vector<uint8_t>(dst.begin() + r * dst_pitch, dst.begin() + r * dst_pitch + row),
                      std::vector<uint8_t>(c.host.begin() + r * row, c.host.begin() + (r + 1) * row))
                << "row " << r;
            EXPECT_EQ(dst[r * dst_pitch + row], 0xEE) << "past the row";
        }
    }
}

// Opens the backend's list, runs `body`, and submits and waits for the list.
template <typename F> bool in_frame(F body) {
    D3d12BackendState& b = d3d12_backend;
    if (!gpu_list_reset(b.list, b.frame_index)) return false;
    body();
    uint64_t v = d3d12_frame_fence();
    // The value stored for this frame index is the one signalled after the list, so it is a number
    // the fence will reach.
    b.fence_values[b.frame_index] = v;
    // The steps run in this order and stop at the first failure. A wait not done within 10000 ms
    // also gives false, so textures may be read back only after true.
    return gpu_list_close(b.list) && gpu_list_execute(b.device, b.list) && gpu_fence_signal(b.device, b.fence, v) &&
           gpu_fence_wait(b.fence, v, 10000) == GPU_WAIT_DONE;
}

// `s` must be a real index: d3d12_rt_slot_find answers -1 for an unknown offset, and nothing here
// checks for it. Four bytes are read, which suits ARGB8 slots.
uint32_t slot_texel(int32_t s, uint32_t x, uint32_t y) {
    const D3d12RtSlot& slot = d3d12_backend.rt_slots[s];
    uint32_t texel = 0;
    read_texel(slot.texture, slot.state, slot.width, slot.height, 4, x, y, &texel);
    return texel;
}

void guest_pixel(uint32_t offset, uint32_t argb) {
    // The swap puts alpha first in guest memory: 0x80102030 is stored as 80 10 20 30.
    uint32_t be = __builtin_bswap32(argb);
    std::memcpy(vm_base + TEST_IO_AREA + offset, &be, 4);
}

TEST(RtSlots, SeededRebuiltRetiredAndFull) {
    // All steps share one backend. Slots 0, 1 to 3 and 4 to 15 fill in turn, then 5 and 6 are
    // reused, so moving a step changes the indices and retire counts after it.
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        D3d12BackendState& b = d3d12_backend;
        constexpr uint32_t kSurface = 0x10000, kPitch = 256;
        guest_pixel(kSurface, 0x80102030);
        guest_pixel(kSurface + 4, 0xFF0000FF);
        guest_pixel(kSurface + kPitch, 0xFF00FF00);  // row 1 lies a pitch on, not a row of 16 texels
        // This pixel sits 16 texels * 4 bytes in, where row 1 would begin if the pitch were
        // ignored. Texel (0, 1) would then read 0xFF0000FF instead of 0xFF00FF00.
        guest_pixel(kSurface + 64, 0xFFFF0000);
        testing::internal::CaptureStdout();
        ISO_CHECK(in_frame([&] { d3d12_rt_slot_ensure(kSurface, 16, 16, kArgb8, kPitch); }));
        int32_t s = d3d12_rt_slot_find(kSurface);
        ISO_CHECK(s == 0 && b.rt_slots[0].state == GPU_STATE_PS_RESOURCE && b.rt_slots[0].used == 1);
        ISO_CHECK(slot_texel(s, 0, 0) == 0x80302010u);
        ISO_CHECK(slot_texel(s, 1, 0) == 0xFFFF0000u);
        ISO_CHECK(slot_texel(s, 0, 1) == 0xFF00FF00u);
        // The same size again keeps the texture; another size rebuilds it and retires the old one.
        GpuTexture* first = b.rt_slots[0].texture;
        ISO_CHECK(in_frame([&] { d3d12_rt_slot_ensure(kSurface, 16, 16, kArgb8, kPitch); }));
        ISO_CHECK(b.rt_slots[0].texture == first && b.retire.count == 0);
        ISO_CHECK(in_frame([&] {
            d3d12_rt_slot_ensure(kSurface, 32, 16, kArgb8, kPitch);
            d3d12_rt_slot_ensure(kSurface, 32, 32, kArgb8, kPitch);  // twice in one frame: both wait
        }));
        // Two rebuilds retire two objects each. The first rebuild's texture is replaced while the
        // list is still open, so it cannot be released at once.
        ISO_CHECK(b.retire.count == 4 && b.rt_slots[0].width == 32 && b.rt_slots[0].height == 32);
        ISO_CHECK(slot_texel(0, 0, 0) == 0x80302010u);
        // in_frame has already waited for its fence, so the completed value covers all four
        // entries.
        d3d12_retire_collect(&b.retire, gpu_fence_completed(b.fence));
        ISO_CHECK(b.retire.count == 0);
        // Formats; size 0 is the window's.
        ISO_CHECK(in_frame([&] {
            d3d12_rt_slot_ensure(0x20000, 0, 0, kHalf4, 0);
            d3d12_rt_slot_ensure(0x30000, 16, 16, kFloat4, 0);
            d3d12_rt_slot_ensure(0x40000, 16, 16, kFloat1, 0);
        }));
        ISO_CHECK(b.rt_slots[1].width == 1280 && b.rt_slots[1].height == 720 && b.rt_slots[1].format == GPU_FORMAT_RGBA16F);
        ISO_CHECK(b.rt_slots[2].format == GPU_FORMAT_RGBA32F && b.rt_slots[3].format == GPU_FORMAT_R32F);
        // All sixteen named this frame: a seventeenth offset gets no slot; with one unnamed, it takes that.
        ISO_CHECK(in_frame([&] {
            // Twelve offsets, 0x104000 to 0x10F000, take slots 4 to 15. in_frame does not clear
            // `used`, so slots 0 to 3 still count as named.
            for (uint32_t i = 4; i < D3D12_RT_SLOTS; i++)
                d3d12_rt_slot_ensure(0x100000 + i * 0x1000, 16, 16, kArgb8, 0);
            d3d12_rt_slot_ensure(0x200000, 16, 16, kArgb8, 0);
        }));
        ISO_CHECK(d3d12_rt_slot_find(0x200000) == -1 && d3d12_rt_slot_find(0) == -1);
        b.rt_slots[5].used = 0;
        ISO_CHECK(in_frame([&] { d3d12_rt_slot_ensure(0x200000, 16, 16, kArgb8, 0); }));
        // The newcomer takes slot 5, and the surface it displaces adds two entries to the emptied
        // retire list.
        ISO_CHECK(d3d12_rt_slot_find(0x200000) == 5 && b.retire.count == 2);
        // A surface outside guest memory still gets its slot, unseeded.
        b.rt_slots[6].used = 0;
        // 64 rows of 256 bytes from 0xFFFFFF00 would run past the end of the 32-bit address range.
        ISO_CHECK(in_frame([&] { d3d12_rt_slot_ensure(0xFFFFFF00, 64, 64, kArgb8, 0); }));
        ISO_CHECK(d3d12_rt_slot_find(0xFFFFFF00) == 6 && !b.rt_slots[6].upload);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[D3D12] offscreen RT ") == static_cast<int>(D3D12_RT_REPORTED));
        ISO_CHECK(out.find("[D3D12] offscreen RT 0: off=0x10000 16x16 (render-to-texture)\n") != std::string::npos);
        return true;
    });
}

} // namespace
