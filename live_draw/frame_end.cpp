/*
 * Takes a flip from the guest to the screen. ld_flip stamps the flip and either ends the frame in
 * place or hands it to the render thread, which depends on the overlap mode and the calling
 * thread. ld_frame_end then finds the scanout surface, draws it and the overlay onto the back
 * buffer, submits, waits for the pacing target and presents. Dumps and captures are placed between
 * these steps according to the resource state they need. The frame number advances last, so a
 * frame that returns early leaves it unchanged.
 */
#include "live_draw/frame_end.h"

#include <cstdio>

#include "display/overlay_pass.h"
#include "display/pacing_clock.h"
#include "live_draw/clip_copy.h"
#include "live_draw/context.h"
#include "live_draw/device_loss.h"
#include "live_draw/draw_diag.h"
#include "live_draw/draw_translate.h"
#include "live_draw/dumps.h"
#include "live_draw/frame_dumps.h"
#include "live_draw/frame_number.h"
#include "live_draw/frame_stats.h"
#include "live_draw/present_pacing.h"
#include "live_draw/present_pass.h"
#include "live_draw/present_times.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/surfaces.h"
#include "live_draw/swap_chain.h"
#include "live_draw/texture_pool.h"
#include "rsx/gcm_state.h"
#include "src/core/sched/sched.h"

namespace {

bool present(LiveDrawContext* c) {
    uint32_t flags = c->present.tearing_flag ? GPU_PRESENT_TEARING : 0;
    bool ok = gpu_swapchain_present_flags(c->device, c->swap_chain, c->present.interval, flags);
    ld_test_device_removed(c);
    if (!ok) {
        // A reason of 0 means the present failed while the device still exists; only a nonzero one
        // goes to the device-loss handling.
        uint32_t reason = gpu_device_removed_reason(c->device);
        std::fprintf(stderr, "[d3d-fail] Present hr=0x%08lX frame=%u target=%u size=%ux%u window=%ux%u\n",
                     static_cast<unsigned long>(reason), ld_frame_number(), c->last_flipped, c->guest_w,
                     c->guest_h, c->client_w, c->client_h);
        if (reason) ld_on_device_lost(c, "Present", reason);
    }
    // A failed present that is not a loss: the next frame tries again.
    ld_note_gpu_result(c, "Present", 0, ok);
    return ok;
}

} // namespace

int32_t ld_scanout_surface(const LiveDrawContext* c, uint32_t id) {
    // The remainder keeps a guest-supplied id inside the table.
    const DisplayBufferSlot& d = c->display_buffers[id % LD_DISPLAY_BUFFERS];
    if (d.valid) {
        int32_t i = ld_surface_find(c, d.location, d.offset, d.width, d.height);
        if (i >= 0) return i;
    }
    return -1;
}

void ld_flip(uint32_t id) {
    LiveDrawContext* c = &ld_ctx;
    if (!c->ready.load(std::memory_order_acquire)) return;
    ld_note_client_size(c);
    // Stamped before any handoff, so the record holds the time of the flip and not the time the
    // render thread gets to it.
    PacingFrameRecord record = ld_flip_record(gcm_state.lat_walk_seq.get(), pacing_counter.now());
    if (ld_overlap_mode() == 0 || ld_on_render_thread()) {
        // Variable-refresh waits are the render thread's: a frame ended here has no target.
        record.deadline = 0;
        ld_frame_end(id, &record);
        return;
    }
    // The render thread ends the frame on the list; the next call here opens it again.
    ld_present_handoff(id, record);
    c->translation_open = false;
    c->last_present_pos = ld_ring_write_position();
}

void ld_frame_end(uint32_t id, const PacingFrameRecord* record) {
    LiveDrawContext* c = &ld_ctx;
    if (!c->ready.load(std::memory_order_acquire)) return;
    LdPresentTiming& t = ld_present_timing;
    ld_timing_begin(&t, record);
    ld_latency_wait(c);
    ld_begin_recording(c);
    ld_surfaces_retire(c);
    ld_tex_pool_collect(gpu_fence_completed(c->fence));
    int32_t si = ld_scanout_surface(c, id);
    // Nothing has been presented or counted at this point, so the frame number and draw counts
    // carry on into the next call.
    if (si < 0) return;
    ld_frame_dumps(c, si);
    ld_resize_swap_chain(c);
    LiveSurface& s = c->surfaces[si];
    // The index and the back buffer are fetched after the resize, so they belong to the swap chain
    // as it is now.
    uint32_t index = gpu_swapchain_index(c->swap_chain) % LD_BACK_BUFFERS;
    GpuTexture* back = c->back_buffers[index];
    gpu_transition(c->list, s.texture, s.state, GPU_STATE_COPY_SRC);
    // The back buffer stays in the copy-destination state through the picture, the overlay and the
    // screenshot; ld_backbuffer_shot relies on that state.
    gpu_transition(c->list, back, GPU_STATE_PRESENT, GPU_STATE_COPY_DST);
    ld_present_picture(c, ld_picture_mode_setting(), back, index, s.texture, s.format, s.width, s.height);
    overlay_render(c->device, c->list, back, GPU_STATE_COPY_DST, s.width, s.height);
    ld_backbuffer_shot(c, back);
    gpu_transition(c->list, back, GPU_STATE_COPY_DST, GPU_STATE_PRESENT);
    // Must follow the transition above, because this dump queues the back buffer as being in the
    // present state.
    ld_backbuffer_dump(c, back);
    ld_clip_capture(c, back);
    // Undoes the earlier transition, so the state recorded in the surface is true again for its
    // next user.
    gpu_transition(c->list, s.texture, GPU_STATE_COPY_SRC, s.state);
    // A failed submission skips the present and the counters below.
    if (!ld_submit_frame(c, LD_SUBMIT_FRAME_END)) return;
    ld_clip_submitted(c);
    ld_translate_frame_end();
    t.submit_ready = pacing_counter.now();
    ld_pace_before_present(c);
    ld_vrr_present_wait(&t, ld_vrr_spin_us());
    // Taken after both waits, so the span to present_return covers the present alone and not the
    // pacing.
    t.present_entry = pacing_counter.now();
    bool ok = present(c);
    t.present_return = pacing_counter.now();
    ld_pace_after_present(&t, ok ? 0 : 1, false);
    if (ok) {
        c->presents++;
        ld_present_note(c->presents, ld_frame_number(), t.present_return);
    }
    ld_frame_stats(c);
    // The counter starts at 0 and has not advanced yet; the dump counts frames from 1.
    ld_rsx_dump(c, ld_frame_number() + 1);
    c->draws_last_frame = c->draws_this_frame;
    uint32_t fx[2];
    // The counts are taken first, whether or not latency events are enabled.
    if (ld_fx_count_take(&ld_fx_counts, fx) && sched_latency_enabled())
        sched_latency_event('H', "%u %u %u", ld_frame_number() + 1, fx[0], fx[1]);
    // Reset only after the value was saved as last frame's count.
    c->draws_this_frame = 0;
    c->main_depth_cleared = 0;
    ld_frame_counter.fetch_add(1, std::memory_order_relaxed);
}

double ld_measured_fps() {
    return ld_fps_from_records(ld_ctx.presents, pacing_counter.frequency());
}

uint32_t ld_draws_last_frame() {
    return ld_ctx.draws_last_frame;
}
