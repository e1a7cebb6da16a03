// The default renderer brought up off screen on the host's GPU back end: its init lines, the
// clear colour in the back buffer, the present gate's rules, and the GPU wait's three answers on
// a fence whose progress the test decides.
#include <cstring>
#include <memory>
#include <string>

#include "display/d3d12_backend.h"
#include "display/null_backend.h"
#include "gpu_readback.h"
#include "test_support.h"

namespace {

// Drives the global d3d12_backend from the outside and reads the result back from captured stdout,
// the presented pixels and the state's own counters. Each test body goes through RUN_ISOLATED with
// its own environment settings and calls d3d12_backend_init before anything else. Frames are made
// either by the clear op or by put_record, and d3d12_present_gate then decides whether they are
// replayed and shown. For the wait tests FakeFence replaces the fence functions after init, so
// timeouts and a lost device come from the test and cost no real waiting.
constexpr uint32_t kTitleClear = 0xFF284060;
constexpr uint32_t kRemoved = 0x887A0005;

// Each search starts where the previous match began, so a line found only earlier in the output
// counts as missing. Other output may lie between the lines. The start of a match is not skipped,
// so a list should hold lines that differ from each other.
bool lines_in_order(const std::string& out, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* l : lines) {
        at = out.find(l, at);
        if (at == std::string::npos) {
            std::fprintf(stderr, "missing or out of order: %s\n", l);
            return false;
        }
    }
    return true;
}

TEST(Backend, InitLinesAndTheClearColourInTheBackBuffer) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        testing::internal::CaptureStdout();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        std::string out = testing::internal::GetCapturedStdout();
        // Lavapipe is a software adapter, so the device is the default adapter's; Wine reports a hardware one.
        ISO_CHECK(lines_in_order(out, {"[D3D12] Device created on default adapter (feature level 11.0)\n"}) ||
                  lines_in_order(out, {"[D3D12] adapter: "}));
        ISO_CHECK(lines_in_order(out, {
                                          "[D3D12] Depth buffer created (1280x720 D24S8)\n",
                                          "[D3D12] Pipeline state created (triangle class)\n",
                                          "[D3D12] Pipeline state created (line class)\n",
                                          "[D3D12] Pipeline state created (point class)\n",
                                          "[D3D12] Pipeline state created (textured class)\n",
                                          "[D3D12] Vertex buffer created (13824 KB)\n",
                                          "[VPVB] per-frame vertex buffer: 192 MB (393216 verts, x2 parity)\n",
                                          "[VPCB] per-draw constant buffer: 33 MB (2048 draws)\n",
                                          "[D3D12] VP path resources: rootsig=",
                                          "[D3D12] Initialization complete (1280x720, 2 buffers, pipeline=ready)\n",
                                          "[D3D12] Backend ready: 1280x720\n",
                                      }));
        // With RSX_OFFSCREEN set the backend reports itself ready without having a window.
        ISO_CHECK(d3d12_backend.window == nullptr);
        RsxBackendOps& ops = d3d12_backend_ops;
        ops.clear(ops.user_data, 0xF3, kTitleClear, 1.0f, 0);
        d3d12_present_gate();
        // The clear value is ARGB while the pixel is read back with red in the lowest byte, so red
        // and blue change places: 0xFF284060 becomes 0xFF604028.
        ISO_CHECK(presented_pixel(0, 0) == 0xFF604028u);
        // The opposite corner shows that the clear covers the whole 1280x720 buffer.
        ISO_CHECK(presented_pixel(1279, 719) == 0xFF604028u);
        ops.clear(ops.user_data, 0xF3, 0x80FF0000, 1.0f, 0);
        d3d12_present_gate();
        // Alpha is kept as given: 0x80FF0000, half-transparent red, reads back as 0x800000FF.
        ISO_CHECK(presented_pixel(640, 360) == 0x800000FFu);
        return true;
    });
}

// Records put straight into the list, as the draw ops will.
void put_record(uint32_t rt, uint32_t is_clear) {
    // The list is reused from frame to frame, so the record is zeroed before its three fields are
    // set. The count grows without a check against the list's capacity; callers add only a few
    // records per frame.
    D3d12BackendState& b = d3d12_backend;
    D3d12DrawRecord& r = b.records[b.record_count++];
    r = {};
    r.is_vp = 1, r.rt = rt, r.is_clear = is_clear;
}

TEST(Backend, GateRules) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        D3d12BackendState& b = d3d12_backend;
        struct Step {
            const char* name;
            // How many records of each kind go in before the gate. Clears are put on the
            // off-screen target, not on the display.
            uint32_t onscreen, offscreen, clears;
            bool replayed, shown;
        };
        // The rows run on one backend and their order matters: an empty frame is shown in the
        // first two rows but ignored in the fifth, because content has been drawn in between. Row
        // three puts in 2 draws and 1 clear, all on target 0x100000, so the frame counter moves
        // while the back buffer stays.
        const Step steps[] = {
            {"empty before any content: shown", 0, 0, 0, true, true},
            {"empty again: shown", 0, 0, 0, true, true},
            {"off-screen work only: replayed, not shown", 0, 2, 1, true, false},
            {"an on-screen draw: shown", 1, 1, 0, true, true},
            {"empty after content: nothing", 0, 0, 0, false, false},
            {"an off-screen clear alone: replayed, not shown", 0, 0, 1, true, false},
        };
        for (const Step& s : steps) {
            for (uint32_t i = 0; i < s.onscreen; i++) put_record(0, 0);
            // Target 0 is the display; 0x100000 stands for any render target that is not shown.
            for (uint32_t i = 0; i < s.offscreen; i++) put_record(0x100000, 0);
            for (uint32_t i = 0; i < s.clears; i++) put_record(0x100000, 1);
            // Both values are taken before the gate, since the verdict is read from how they
            // change.
            uint64_t frames = b.frame_counter;
            uint32_t index = gpu_swapchain_index(b.swapchain);
            d3d12_present_gate();
            // A replay advances the frame counter by exactly one. A present moves the swapchain to
            // its other buffer, so a changed index means the frame was shown.
            bool replayed = b.frame_counter == frames + 1, shown = gpu_swapchain_index(b.swapchain) != index;
            // A replayed row must also leave the record list empty.
            if (replayed != s.replayed || shown != s.shown || b.record_count != (s.replayed ? 0u : b.record_count)) {
                std::fprintf(stderr, "%s: replayed %d shown %d\n", s.name, replayed, shown);
                return false;
            }
            ISO_CHECK(b.present_flag == 1);
        }
        // Once a display clear has ended a frame, the gate leaves the frames to the clears.
        b.clear_presents = 1;
        uint64_t frames = b.frame_counter;
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames);
        // Not ready: nothing at all.
        b.clear_presents = 0;
        b.ready = 0;
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames);
        return true;
    });
}

TEST(Backend, GuestFramebufferCountsAsContent) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"GCM_GUEST_FB", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        // An on-screen draw comes first, so the second frame is judged after content has been
        // seen.
        put_record(0, 0);
        d3d12_present_gate();
        put_record(0x100000, 0);
        uint32_t index = gpu_swapchain_index(d3d12_backend.swapchain);
        d3d12_present_gate();
        // The same kind of frame that GateRules expects to be replayed but not shown, off-screen
        // work only, is shown once GCM_GUEST_FB is set.
        ISO_CHECK(gpu_swapchain_index(d3d12_backend.swapchain) != index);
        return true;
    });
}

// A fence that answers "timed out" for its first `stuck` waits and then the truth; or, with
// `lost`, a removed device.
struct FakeFence {
    // Static because the fence table holds plain functions with no context argument. Install sets
    // all three again.
    static inline int stuck = 0, waits = 0;
    static inline bool lost = false;
    // Reports 0 while stuck or lost, so the frame's fence value looks unreached and the backend
    // has to wait.
    static uint64_t completed(GpuFence* f) { return stuck > 0 || lost ? 0 : gpu_fence_completed(f); }
    // Loss is tested before the stuck count. A stuck wait returns at once whatever ms says, which
    // lets the test pass through seconds of reported waiting without delay.
    static GpuWait wait(GpuFence* f, uint64_t value, uint32_t ms) {
        waits++;
        if (lost) return GPU_WAIT_LOST;
        if (stuck > 0) {
            stuck--;
            return GPU_WAIT_TIMED_OUT;
        }
        return gpu_fence_wait(f, value, ms);
    }
    static uint32_t removed(GpuDevice* d) { return lost ? kRemoved : gpu_device_removed_reason(d); }
    static void install(int stuck_waits, bool device_lost) {
        stuck = stuck_waits, lost = device_lost, waits = 0;
        // Signalling stays real, so the GPU does finish its work; only the reports about it are
        // changed. When stuck reaches 0 the true answers come through again.
        d3d12_fence_ops = {gpu_fence_signal, completed, wait, removed};
    }
};

TEST(Backend, WaitDoneAfterOneStuckReport) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        FakeFence::install(1, false);  // completes between 2 and 4 s
        testing::internal::CaptureStdout();
        uint64_t frames = d3d12_backend.frame_counter;
        // No records are needed: an empty frame before any content is still replayed, and so
        // reaches the wait.
        d3d12_present_gate();
        std::string out = testing::internal::GetCapturedStdout();
        // Two counts together: one STUCK line of any kind, and that one is the 2 s line. The
        // second wait gets the real answer, so the frame completes.
        ISO_CHECK(count_lines_with(out, "STUCK") == 1);
        ISO_CHECK(count_lines_with(out, "[D3D12] wait_for_gpu STUCK 2s: want ") == 1);
        ISO_CHECK(d3d12_backend.frame_counter == frames + 1);
        return true;
    });
}

TEST(Backend, WaitTimedOutDropsTheFrameAndKeepsTheParity) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        D3d12BackendState& b = d3d12_backend;
        // Three timed-out waits are the full patience of the backend: it reports 2, 4 and 6 s and
        // then gives the frame up.
        FakeFence::install(3, false);
        put_record(0, 0);
        // A non-zero offset, so that its return to 0 below proves the reset.
        b.vp_write_offset = 4096;
        uint32_t parity = b.vp_parity;
        uint64_t frames = b.frame_counter;
        testing::internal::CaptureStdout();
        d3d12_present_gate();
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 2s") == 1);
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 4s") == 1);
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 6s") == 1);
        // A dropped frame does not count and keeps its parity, but its records and vertex offset
        // are discarded so that the next frame starts empty. The backend stays ready, unlike after
        // a lost device.
        ISO_CHECK(b.frame_counter == frames);
        ISO_CHECK(b.vp_parity == parity);
        ISO_CHECK(b.record_count == 0 && b.vp_write_offset == 0);
        ISO_CHECK(b.ready == 1);
        // The GPU catches up: the next frame goes through and flips the parity.
        put_record(0, 0);
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames + 1 && b.vp_parity != parity);
        return true;
    });
}

TEST(Backend, LostDeviceStopsRenderingOnce) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        // No stuck waits: the very first wait answers that the device is lost.
        FakeFence::install(0, true);
        testing::internal::CaptureStdout();
        d3d12_present_gate();
        // The first gate has already cleared ready, so this gate and the present after it return
        // without waiting or printing again; the wait count of 1 below checks that.
        d3d12_present_gate();
        d3d12_backend_present();
        std::string out = testing::internal::GetCapturedStdout();
        // The code in the line is kRemoved, as answered by the fake's removed function.
        ISO_CHECK(count_lines_with(out, "[D3D12] device lost (0x887A0005) -- rendering stopped\n") == 1);
        ISO_CHECK(d3d12_backend.ready == 0);
        ISO_CHECK(FakeFence::waits == 1);
        // The methods now go to the null backend, which ends frames on its own.
        auto state = std::make_unique<RsxMethodState>();
        rsx_method_state_init(state.get());
        rsx_process_method(state.get(), RSX_COLOR_CLEAR_VALUE, kTitleClear);
        rsx_process_method(state.get(), RSX_CLEAR_SURFACE, 0xF3);
        // The clear colour arriving in the null backend's state shows that the method stream was
        // switched over, not merely stopped.
        ISO_CHECK(null_backend.clear_colorref == null_backend_colorref(kTitleClear));
        return true;
    });
}

} // namespace
