// The present gate and the frame shell around the replay: a timed-out wait drops the frame without
// flipping the parity (the GPU may still read the other half); a lost device ends it.
#include <cstdio>
#include <cstdlib>

#include "display/null_backend.h"
#include "display/pacing_clock.h"
#include "display/renderer/clip_readback.h"
#include "display/renderer/dump.h"
#include "display/renderer/frame_capture.h"
#include "display/renderer/frame_reports.h"
#include "display/renderer/guest_fb.h"
#include "display/renderer/perf.h"
#include "display/renderer/record_diag.h"
#include "display/renderer/renderer.h"
#include "display/renderer/replay.h"
#include "display/renderer/rt_save.h"
#include "display/renderer/validation.h"
#include "rsx/gcm_tables.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kMaxTargets = 8;
constexpr uint32_t kMinProgram = 16;
constexpr uint64_t kTitleWindowMs = 1000;
constexpr uint32_t kTitleBytes = 256;

EnvSwitch g_present_blink{"PRISMOTE_BLINKDBG", ENV_SET};
EnvSwitch g_guest_fb{"GCM_GUEST_FB", ENV_SET};

int read_vp_submit() { return env_int("VP_SUBMIT"); }
int read_tex_remap() { return env_int("TEX_REMAP"); }

// Clamped to the size of the record array, so loops up to this count stay inside it even when
// record_count has run past the end.
uint32_t kept_records() {
    uint32_t n = d3d12_backend.record_count;
    return n < D3D12_MAX_RECORDS ? n : D3D12_MAX_RECORDS;
}

void report_gate(bool content) {
    static int reports = 0;
    const D3d12BackendState& b = d3d12_backend;
    if (reports >= env_cached<int, read_vp_submit>()) return;
    reports++;
    uint32_t vp = 0, other = 0, onscreen = 0, offscreen = 0, clears = 0, distinct = 0;
    uint32_t targets[kMaxTargets], counts[kMaxTargets];
    for (uint32_t i = 0; i < kept_records(); i++) {
        const D3d12DrawRecord& r = b.records[i];
        if (r.is_clear) {
            clears++;
            continue;
        }
        (r.is_vp ? vp : other)++;
        (r.rt ? offscreen : onscreen)++;
        uint32_t k = 0;
        while (k < distinct && targets[k] != r.rt) k++;
        // k equal to distinct means a target not seen before. When eight are listed, a ninth gets
        // no entry of its own but is still part of the offscreen or onscreen total.
        if (k == distinct && distinct < kMaxTargets) targets[distinct] = r.rt, counts[distinct++] = 0;
        if (k < distinct) counts[k]++;
    }
    std::printf("[PRESENTGATE] is_vp=%u not_vp=%u%c", vp, other, '\n');
    std::printf("[PRESENTGATE] targets:");
    for (uint32_t k = 0; k < distinct; k++)
        std::printf(" 0x%08X x%u", targets[k], counts[k]);
    std::printf("\n[PRESENTGATE] records=%u onscreen=%u offscreen=%u clears=%u has_display=%d seen_content=%d -> "
                "render_frame=%s\n",
                b.record_count, onscreen, offscreen, clears, onscreen > 0, static_cast<int>(b.seen_content),
                content ? "yes" : "no");
}

// The records of the frame are dropped: a replay ended or a frame was given up.
void end_records(D3d12BackendState& b) {
    // Saved before the count is cleared, because update_title shows it after the replay has
    // already called this.
    b.last_draw_count = b.record_count;
    b.record_count = 0;
    b.host_write_offset = 0;
    b.vp_write_offset = 0;
    b.draws_seen = 0;
    b.vp_requested = b.vp_draws = b.vp_truncated = 0;
}

// The first call only starts the measuring window and its frame is not counted. Later calls add
// frames until at least 1000 ms have passed, then show the mean rate and start again: 90 frames in
// 1500 ms give 60.00. Without a window to title, the count and the time keep growing together.
void update_title(D3d12BackendState& b) {
    b.frame_counter++;
    b.title_frames++;
    uint64_t now = display_clock_ms();
    if (!b.title_tick_ms) {
        b.title_tick_ms = now;
        b.title_frames = 0;
        return;
    }
    uint64_t elapsed = now - b.title_tick_ms;
    if (elapsed < kTitleWindowMs || !b.window) return;
    char line[kTitleBytes];
    std::snprintf(line, sizeof line, "%s | FPS: %.2f | draws: %u | %ux%u", b.title,
                  static_cast<double>(b.title_frames) * 1000.0 / static_cast<double>(elapsed), b.last_draw_count,
                  b.width, b.height);
    display_window_ops.set_title(b.window, line);
    b.title_tick_ms = now;
    b.title_frames = 0;
}

// Step 24: this frame's fence, then the wait before the next back buffer is drawn into again.
void pace(D3d12BackendState& b) {
    uint64_t signalled = d3d12_signal_frame();
    if (!signalled) return d3d12_device_lost(d3d12_fence_ops.removed_reason(b.device));
    // The value to wait for is the one kept for the back buffer that comes next, not the one just
    // signalled. With 41 kept there and 40 completed this waits; with 41 completed it returns at
    // once.
    b.frame_index = gpu_swapchain_index(b.swapchain);
    uint64_t want = b.fence_values[b.frame_index];
    if (d3d12_fence_ops.completed(b.fence) >= want) return;
    GpuWait w = d3d12_fence_ops.wait(b.fence, want, D3D12_WAIT_MS);
    if (w == GPU_WAIT_LOST) return d3d12_device_lost(d3d12_fence_ops.removed_reason(b.device));
    // A timeout is reported and nothing more: the wait at the start of the next replay decides
    // whether that frame is dropped.
    if (w == GPU_WAIT_TIMED_OUT)
        std::printf("[D3D12] FENCE STUCK 2s: want %llu got %llu removed=0x%08lX\n", static_cast<unsigned long long>(want),
                    static_cast<unsigned long long>(d3d12_fence_ops.completed(b.fence)),
                    static_cast<unsigned long>(d3d12_fence_ops.removed_reason(b.device)));
}

} // namespace

// Clears do not count, nor do draws into a surface (non-zero rt), so a frame made of those alone
// is not one to show.
bool d3d12_onscreen_draw() {
    for (uint32_t i = 0; i < kept_records(); i++)
        if (!d3d12_backend.records[i].is_clear && !d3d12_backend.records[i].rt) return true;
    return false;
}

void d3d12_replay_frame() {
    D3d12BackendState& b = d3d12_backend;
    if (!b.ready) return;
    // Taken before the GPU wait, so the measured time includes it.
    int64_t perf_start = d3d12_perf_on() ? d3d12_perf_now() : 0;
    GpuWait w = d3d12_wait_for_gpu();
    if (w == GPU_WAIT_LOST) return d3d12_device_lost(d3d12_fence_ops.removed_reason(b.device));
    d3d12_retire_collect(&b.retire, d3d12_fence_ops.completed(b.fence));
    // Tried again on each replay until the VP pass is ready, but not before the game has loaded at
    // least kMinProgram bytes of vertex program.
    if (!b.vs.vp_ready && b.method_state && b.method_state->vp_ucode_bytes >= kMinProgram) d3d12_vp_pipeline_init();
    uint32_t fi = b.frame_index;
    // After a timeout the list is not even reset, since the GPU may still be running commands
    // recorded for this index. The frame's records are lost either way.
    if (w == GPU_WAIT_TIMED_OUT || !gpu_list_reset(b.list, fi)) {
        end_records(b);  // the parity stays: the GPU may still read the other half
        return;
    }
    GpuTexture* back = b.back_buffers[fi];
    gpu_transition(b.list, back, GPU_STATE_PRESENT, GPU_STATE_RENDER_TARGET);
    gpu_set_render_targets(b.list, back, b.depth);
    gpu_clear_rtv(b.list, back, b.clear_color);
    gpu_clear_dsv_rect(b.list, b.depth, 1.0f, 0, 0, 0, b.width, b.height); // as on a change of targets
    gpu_set_viewport(b.list, 0, 0, static_cast<float>(b.width), static_cast<float>(b.height));
    d3d12_replay_records(back);
    if (d3d12_perf_on()) d3d12_perf_frame_end(perf_start);
    d3d12_frame_reports();
    d3d12_track_frame_end(b.frame_counter);
    end_records(b);
    // Flipped only after a full replay: the next frame is recorded into the other half while the
    // GPU reads this one. Diagnostics that look up vertices by parity must therefore run before
    // this point.
    b.vp_parity ^= 1;
    d3d12_rt_save_check();
    if (g_guest_fb.on()) d3d12_guest_fb_present(back);
    bool dump = d3d12_dump_due();
    if (dump) {
        d3d12_dump_copy(back);  // a dumped frame makes no screen copy
    } else {
        // The copy is recorded while the back buffer is still a render target; the transition must
        // follow it, as a present needs the PRESENT state.
        d3d12_screen_copy(fi);
        gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_PRESENT);
    }
    d3d12_clip_capture(back);
    // The copies recorded above run on the GPU only once the list is executed, so the steps that
    // write dumps and saves to files come after it.
    if (!gpu_list_close(b.list) || !gpu_list_execute(b.device, b.list))
        return d3d12_device_lost(d3d12_fence_ops.removed_reason(b.device));
    d3d12_clip_submitted();
    d3d12_iq_messages();
    d3d12_screen_copy_dump_write();
    if (dump) d3d12_dump_write();
    d3d12_rt_save_write(dump);
    d3d12_cap_frame(back);
    if (b.present_flag && b.resize_pending) d3d12_fit_window();
    // With present_flag 0 the frame's offscreen work is still executed, but the window keeps its
    // last image. The pacing below runs in both cases, as the submitted list needs its fence.
    if (b.present_flag && !gpu_swapchain_present(b.device, b.swapchain, 1))
        return d3d12_device_lost(d3d12_fence_ops.removed_reason(b.device));
    pace(b);
    d3d12_validation_frame();
    // Checked again because pace can find the device lost.
    if (b.ready) update_title(b);
}

// Decides whether a frame is shown, replayed unseen or skipped. A frame with an onscreen draw is
// replayed and presented, one with records but no such draw is replayed without a present, and one
// without records is presented only until the first content has been seen. After that an empty
// frame leaves the last image up, where presenting it would flash the bare clear colour.
void d3d12_present_gate() {
    D3d12BackendState& b = d3d12_backend;
    if (g_present_blink.on())
        std::printf("[PRESENT] draws=%u clears_since_last=%u clear_presents=%u\n", b.record_count,
                    b.clears_since_present, b.clear_presents);
    b.clears_since_present = 0;
    if (b.clear_presents) return;  // the display clears end the frames from here on
    bool content = b.record_count ? d3d12_onscreen_draw() : !b.seen_content;
    // The guest's own framebuffer is drawn by the replay, so this switch makes even a frame
    // without records run and present.
    if (g_guest_fb.on()) content = true;
    if (b.record_count && content) b.seen_content = 1;
    if (b.record_count) report_gate(content);
    // Without a renderer (none came up, or the device was lost) the null backend has the methods:
    // its frame ends here, as the renderer's would.
    if (!b.ready) return null_backend_end_frame(&null_backend);
    if (!content && !b.record_count) return;
    if (env_cached<int, read_tex_remap>()) gcm_texremap_clear();
    b.present_flag = content;
    d3d12_replay_frame();
    // Restored so that a replay not started from this gate presents its frame.
    b.present_flag = 1;
}
